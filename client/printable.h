// Texts from requests as vorn may write them to a terminal.
#ifndef VORN_CLIENT_PRINTABLE_H_
#define VORN_CLIENT_PRINTABLE_H_

#include <string>
#include <string_view>

// The text with each control byte and DEL shown as '?', so nothing a request
// holds can act on the terminal; every other byte stands as it is.
std::string printable(std::string_view text);

#endif  // VORN_CLIENT_PRINTABLE_H_
