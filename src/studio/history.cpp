/*
 * Keeps the session's model snapshots, where cursor_ marks the current step and savedId_ the id of
 * the step last saved. Ids come from nextId_ and are never reused, so an edit merged into the
 * saved step's successor still gets a fresh id and reads as changed.
 */
#include "history.hpp"

namespace studio {

namespace {

constexpr std::size_t kHistoryLimit = 500;

}  // namespace

void History::open(const std::string& label, const powderfit::Model& model, const std::string& error) {
    Entry e;
    e.id = nextId_++;
    e.label = label;
    e.model = model;
    e.error = error;
    entries_ = {std::move(e)};
    cursor_ = 0;
    savedId_ = entries_.back().id;
}

void History::push(const std::string& label, const std::string& key, const powderfit::Model& model,
                   std::shared_ptr<const FitRecord> fit, const std::string& error) {
    // Drops every step after the cursor, which are the steps a redo could have reached.
    entries_.resize(cursor_ + 1);
    Entry& last = entries_.back();
    // The merge is refused for the opening step and for the saved step, so neither loses its
    // model.
    if (!key.empty() && last.key == key && last.id != savedId_ && entries_.size() > 1) {
        last.model = model;
        last.label = label;
        last.error = error;
        last.id = nextId_++;
        return;
    }
    Entry e;
    e.id = nextId_++;
    e.label = label;
    e.key = key;
    e.model = model;
    e.fit = std::move(fit);
    e.error = error;
    entries_.push_back(std::move(e));
    // The 501st step removes the oldest, leaving 500 with the cursor on the newest. If the saved
    // step is removed, dirty() stays true until markSaved.
    if (entries_.size() > kHistoryLimit) entries_.erase(entries_.begin());
    cursor_ = entries_.size() - 1;
}

const powderfit::Model& History::moveTo(std::size_t index) {
    cursor_ = index;
    return entries_[index].model;
}

}  // namespace studio
