#pragma once
// The history of one studio session: every edit, fit and restore is a step
// holding the whole model it left, so undo, redo and a jump to any step are
// a copy of a model and nothing has to be replayed or reversed.  Successive
// edits of the same value (a drag of a slider) make one step, unless that
// step is the one last saved; a new step after an undo drops the steps that
// could have been redone; the oldest steps go once there are 500.  The
// history also knows which step was last saved, so the page can say whether
// the model has changed since.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "powderfit/model.hpp"

namespace studio {

// A finished fit and the model it started from.
struct FitRecord {
    powderfit::FitResult result;
    powderfit::Model start, best;
};

// One step of the history (also a saved fit set, under its own name).
struct Entry {
    unsigned long id = 0;
    std::string label, key;  // key: the value an edit changed, so a drag makes one entry
    powderfit::Model model;
    std::shared_ptr<const FitRecord> fit;
    std::string error;  // spectral error text, "" without one
};

class History {
public:
    // The first step: the model as the studio opened it, counted as saved.
    void open(const std::string& label, const powderfit::Model& model, const std::string& error);
    // A new step after the current one (the redo steps are dropped);
    // successive edits of the same non-empty key make one step.
    void push(const std::string& label, const std::string& key, const powderfit::Model& model,
              std::shared_ptr<const FitRecord> fit, const std::string& error);
    // Makes step `index` the current one and returns its model.
    // REQUIRES: index < size().
    const powderfit::Model& moveTo(std::size_t index);

    // REQUIRES: open() was called (so for every call below).
    const Entry& current() const { return entries_[cursor_]; }
    std::size_t cursor() const { return cursor_; }
    std::size_t size() const { return entries_.size(); }
    const std::vector<Entry>& entries() const { return entries_; }

    void markSaved() { savedId_ = current().id; }  // the current step is what the files hold
    bool dirty() const { return current().id != savedId_; }

private:
    std::vector<Entry> entries_;
    std::size_t cursor_ = 0;
    unsigned long nextId_ = 1, savedId_ = 0;
};

}  // namespace studio
