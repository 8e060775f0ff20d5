/*
 * send and enroll each report that they are not implemented yet and return exit status 1.
 */
#include "commands/commands.hpp"

#include "common/process.hpp"

namespace nimbrel {

int cmdSend(const std::vector<std::string>&) {
    printErrLine("not implemented yet");
    return 1;
}
int cmdEnroll(const std::vector<std::string>&) {
    printErrLine("not implemented yet");
    return 1;
}
} // namespace nimbrel
