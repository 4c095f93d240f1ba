// Crash-safety of file writers: a writer killed with SIGKILL at any point
// of its writes must leave a whole file.
#pragma once

#include <functional>
#include <string>

namespace ksptest {

// Runs `write` (given 1, 2, 3 ...) in a child process again and again and
// kills it with SIGKILL after a different number of whole writes each of
// `rounds` rounds, in the middle of the next one or between two; after each
// kill `whole` says what is wrong with the file ("" when nothing). Fails
// the test at the first round that leaves a wrong file.
void kill_while_writing(int rounds, const std::function<void(int)>& write, const std::function<std::string()>& whole);

}  // namespace ksptest
