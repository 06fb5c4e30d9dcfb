#pragma once
// The interactive application's start: one per data directory. A second launch asks the running one to
// show its window and ends with 0; a relaunched one waits a while for the one it replaces to let go.
namespace morvaglint::app::ui::Interactive {

// Returns the exit status once the application's run loop ends.
int main(int argc, char** argv, bool relaunched);

} // namespace morvaglint::app::ui::Interactive
