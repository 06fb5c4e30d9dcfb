// Commands whose behaviour is still being written: they do nothing yet.
#include "app/kit/AppController.h"

namespace morvaglint::app {

// The parameters are unnamed because the bodies ignore them: each call returns at once, with no
// sequence check, no signal emitted and no unit reached.
void AppController::startLesson(std::optional<std::vector<Json>>, const std::string&, std::optional<std::string>) {}
void AppController::confirmLesson(const std::string&, const std::string&) {}
void AppController::stopLesson(const std::string&) {}
void AppController::discardLesson(std::optional<std::string>) {}
void AppController::pauseLesson() {}
void AppController::resumeLesson() {}
void AppController::dismissError() {}
void AppController::acceptProposal() {}
void AppController::declineProposal() {}
void AppController::declineAndIgnore() {}
void AppController::unignore(const std::string&) {}
void AppController::keepRecording() {}
void AppController::keepAutoRecording() {}
// Here the byPerson flag has no effect, and no new call is proposed or accepted.
void AppController::newCallNow(bool) {}
void AppController::acceptNewCall() {}
void AppController::keepThisCall() {}
void AppController::notLessonDiscard() {}
void AppController::notLessonIsLesson() {}
// The recording ID is dropped, so no confirmation reaches the lesson control.
void AppController::analyseAnyway(const std::string&) {}

} // namespace morvaglint::app
