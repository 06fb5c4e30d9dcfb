/*
 * Test double for NotificationTarget. Each command is appended as a text line to a vector owned by
 * the caller, so a test can compare the whole sequence of commands at once. Which proposals count
 * as open comes from a public set that the test may change between steps.
 */
#pragma once
// A notification target that writes each command it is given as one line.
#include "app/ui/notifications/NotificationTarget.h"

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace morvaglint::app::ui::test {

class RecordingTarget : public NotificationTarget {
public:
    // Passing this set as `open` makes isOpen answer true for all five proposals.
    static inline const std::set<Proposal> everyProposal = {Proposal::start, Proposal::stop, Proposal::autoRecording,
                                                            Proposal::notLesson, Proposal::newCall};

    // Only a reference to `lines` is kept, so the caller's vector must outlive the target.
    explicit RecordingTarget(std::vector<std::string>& lines, std::set<Proposal> open = {})
        : open(std::move(open)), lines_(lines) {}
    std::set<Proposal> open;

    bool isOpen(Proposal proposal) const override { return open.count(proposal) > 0; }
    // An absent URL is written as "-", so "openInBrowser -" and a call with a URL can be told
    // apart.
    void openInBrowser(std::optional<std::string> url) override { add("openInBrowser " + url.value_or("-")); }
    void acceptProposal() override { add("acceptProposal"); }
    void declineProposal() override { add("declineProposal"); }
    void stopLesson(const std::string& endedBy) override { add("stopLesson " + endedBy); }
    void keepRecording() override { add("keepRecording"); }
    // An absent id is written as "-", in the same way as openInBrowser.
    void discardLesson(std::optional<std::string> id) override { add("discardLesson " + id.value_or("-")); }
    void keepAutoRecording() override { add("keepAutoRecording"); }
    void notLessonIsLesson() override { add("notLessonIsLesson"); }
    void notLessonDiscard() override { add("notLessonDiscard"); }
    void acceptNewCall() override { add("acceptNewCall"); }
    void keepThisCall() override { add("keepThisCall"); }

private:
    void add(std::string line) { lines_.push_back(std::move(line)); }
    std::vector<std::string>& lines_;
};

} // namespace morvaglint::app::ui::test
