// host:port addresses, with an IPv6 host in brackets.
#pragma once

#include <string>
#include <string_view>

namespace tavro::base {

// Splits "host:port" or "[host]:port" strictly: a bracketed host must be
// followed directly by ":port", an unbracketed host holds no colon, and
// stray brackets fail. The port may be empty.
bool SplitHostPort(std::string_view s, std::string_view* host, std::string_view* port);

// "host:port", the host in brackets when it holds a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

// The host of "host:port" or "[host]:port"; the text itself, brackets
// removed, when it is no such address.
std::string HostOf(std::string_view hostport);

}  // namespace tavro::base
