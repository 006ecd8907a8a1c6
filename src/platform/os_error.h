// Texts for failed operating-system calls in the form the logs and the console show them:
// the reason in lower case ("permission denied"), or "<op> <path>: <reason>".
#pragma once

#include <string>
#include <string_view>

namespace tovrik {

// The reason for an errno value, lower-cased: "no such file or directory".
std::string errnoText(int errnum);

// "open logs/tx.log: permission denied".
std::string pathErrorText(std::string_view op, std::string_view path, int errnum);

}  // namespace tovrik
