/*
 * Passes each NotificationTarget command straight to the application controller, and answers
 * isOpen by checking whether the controller currently holds the matching proposal.
 */
#include "app/ui/notifications/NotificationTarget.h"

#include "app/kit/AppController.h"

namespace morvaglint::app::ui {

using Proposal = NotificationTarget::Proposal;

// A proposal counts as open when the controller's optional for it has a value. The return after
// the switch covers a value outside the enumeration.
bool ControllerTarget::isOpen(Proposal proposal) const {
    switch (proposal) {
    case Proposal::start: return controller_.startProposal().has_value();
    case Proposal::stop: return controller_.stopProposal().has_value();
    case Proposal::autoRecording: return controller_.autoRecording().has_value();
    case Proposal::notLesson: return controller_.notLesson().has_value();
    case Proposal::newCall: return controller_.newCallProposal().has_value();
    }
    return false;
}

// Each command is a one-line forward; the optional url and recording id pass through unchecked.
void ControllerTarget::openInBrowser(std::optional<std::string> url) { controller_.openInBrowser(std::move(url)); }
void ControllerTarget::acceptProposal() { controller_.acceptProposal(); }
void ControllerTarget::declineProposal() { controller_.declineProposal(); }
void ControllerTarget::stopLesson(const std::string& endedBy) { controller_.stopLesson(endedBy); }
void ControllerTarget::keepRecording() { controller_.keepRecording(); }
void ControllerTarget::discardLesson(std::optional<std::string> recordingID) {
    controller_.discardLesson(std::move(recordingID));
}
void ControllerTarget::keepAutoRecording() { controller_.keepAutoRecording(); }
void ControllerTarget::notLessonIsLesson() { controller_.notLessonIsLesson(); }
void ControllerTarget::notLessonDiscard() { controller_.notLessonDiscard(); }
void ControllerTarget::acceptNewCall() { controller_.acceptNewCall(); }
void ControllerTarget::keepThisCall() { controller_.keepThisCall(); }

} // namespace morvaglint::app::ui
