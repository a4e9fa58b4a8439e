#pragma once
// Small helpers for the tracker's HTML pages. Every text that came from a peer or a
// request (names, identifiers, addresses, query values) goes through HtmlEscape before it
// reaches a page, so nobody can put markup into the operator's browser.
//
// Pure functions; safe on any thread.

#include <cstdint>
#include <string>
#include <string_view>

// Replaces & < > " ' by their character references.
std::string HtmlEscape(std::string_view text);
// The same, for a value inside a link's query ("?a=<value>"): percent-encodes everything
// but letters, digits and "-._", so the result is safe both in the URL and in the
// attribute.
std::string UrlEscape(std::string_view text);
// Dotted text of a host-order IPv4 address.
std::string IpText(uint32_t ip);
// 40 upper-case hexadecimal digits of a game hash.
std::string HashText(const uint8_t hash[20]);
