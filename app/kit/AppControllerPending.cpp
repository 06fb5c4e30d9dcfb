// Commands whose behaviour is still being written: they do nothing yet.
#include "app/kit/AppController.h"

namespace morvaglint::app {

void AppController::startLinking() {}
void AppController::cancelLinking() {}
void AppController::unlink() {}
void AppController::openInBrowser(std::optional<std::string>) {}
void AppController::openLoginLink() {}

} // namespace morvaglint::app
