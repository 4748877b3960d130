// The studio's history on its own: which edits make one step, what a new
// step after an undo drops, what counts as saved and how many steps are kept.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "studio/history.hpp"

namespace {

// One action on a history: a new step (label, key), a move to step `to`, or
// a save of the current step.
struct Action {
    // Kind picks which History call the loop makes. Only Push reads label and key, and only Move
    // reads to.
    enum Kind { Push, Move, Save } kind;
    std::string label, key;
    std::size_t to = 0;
};

// The default empty key makes a step that never merges with the one before.
Action push(const std::string& label, const std::string& key = "") { return {Action::Push, label, key}; }
Action moveTo(std::size_t to) { return {Action::Move, "", "", to}; }
Action save() { return {Action::Save, "", ""}; }

std::string labels(const studio::History& h) {
    std::string s;
    // Joins the labels of all entries, oldest first, with commas.
    for (const studio::Entry& e : h.entries()) s += (s.empty() ? "" : ",") + e.label;
    return s;
}

}  // namespace

TEST(StudioHistory, StepsMergeOnlyForRepeatedEditsOfOneUnsavedValue) {
    struct Case {
        std::vector<Action> actions;
        std::string labels;
        std::size_t cursor;
        bool dirty;
        const char* why;
    } cases[] = {
        {{}, "open", 0, false, "the opened model is what the file holds"},
        {{push("a=1", "a"), push("a=2", "a")}, "open,a=2", 1, true, "a drag of one value is one step"},
        {{push("a=1", "a"), push("b=1", "b"), push("a=2", "a")}, "open,a=1,b=1,a=2", 3, true, "edits of another value between"},
        {{push("fit"), push("fit")}, "open,fit,fit", 2, true, "steps without a key never merge"},
        {{push("a=1", "a"), save(), push("a=2", "a")}, "open,a=1,a=2", 2, true, "the saved step keeps what was saved"},
        {{push("a=1", "a"), save()}, "open,a=1", 1, false, "saved"},
        {{push("a=1", "a"), push("b=1", "b"), moveTo(1), push("c=1", "c")}, "open,a=1,c=1", 2, true,
         "a new step after an undo drops the redo steps"},
        {{push("a=1", "a"), moveTo(0)}, "open,a=1", 0, false, "undone to the saved step"},
        {{push("a=1", "a"), moveTo(0), push("a=2", "a")}, "open,a=2", 1, true, "the dropped step is not merged into"},
    };
    for (const Case& c : cases) {
        studio::History h;
        // Each case starts from a freshly opened history whose single entry, labelled open, is the
        // saved state at cursor 0.
        h.open("open", powderfit::Model{}, "");
        for (const Action& a : c.actions) {
            if (a.kind == Action::Push) h.push(a.label, a.key, powderfit::Model{}, nullptr, "");
            if (a.kind == Action::Move) h.moveTo(a.to);
            if (a.kind == Action::Save) h.markSaved();
        }
        EXPECT_EQ(labels(h), c.labels) << c.why;
        EXPECT_EQ(h.cursor(), c.cursor) << c.why;
        EXPECT_EQ(h.dirty(), c.dirty) << c.why;
    }
}

TEST(StudioHistory, KeepsTheLatestFiveHundredSteps) {
    studio::History h;
    h.open("open", powderfit::Model{}, "");
    // Keyless steps never merge, so 600 pushes plus the opened entry make 601. The 500-step cap
    // drops the oldest 101, the opened entry with them, which leaves step 101 first and the cursor
    // on index 499.
    for (int i = 1; i <= 600; ++i) h.push("step " + std::to_string(i), "", powderfit::Model{}, nullptr, "");
    ASSERT_EQ(h.size(), 500u);
    EXPECT_EQ(h.entries().front().label, "step 101");
    EXPECT_EQ(h.current().label, "step 600");
    EXPECT_EQ(h.cursor(), 499u);
}
