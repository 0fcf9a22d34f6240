#include "queue/postgres/uri_password.h"

#include <algorithm>

namespace vorn::queue {

namespace {

constexpr std::string_view kMask = "***";
constexpr std::string_view kPasswordKey = "password";

// Where a password is written: [start, end) of its value, and for a
// parameter [parameter, end) the whole "name=value" with its separator.
struct PasswordSpan {
  std::size_t start;
  std::size_t end;
  std::size_t parameter;  // npos for the user:password@ form
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX as its byte; a stray '%' stays as it is.
std::string percent_decoded(std::string_view text) {
  std::string decoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int high = text[i] == '%' && i + 2 < text.size() ? hex_value(text[i + 1]) : -1;
    const int low = high >= 0 ? hex_value(text[i + 2]) : -1;
    if (low >= 0) {
      decoded += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      decoded += text[i];
    }
  }
  return decoded;
}

// The user part ends at the last '@' before the path (as the library reads
// it), or, for a password holding a '/', the last one before the query: a
// password is masked whole rather than cut at a character it holds.
std::size_t user_part_end(std::string_view uri, std::size_t authority) {
  const std::size_t slash = uri.find('/', authority);
  std::size_t at = uri.rfind('@', slash == std::string_view::npos ? std::string_view::npos : slash);
  if (at != std::string_view::npos && at >= authority) return at;
  at = uri.rfind('@', uri.find('?', authority));
  return at != std::string_view::npos && at >= authority ? at : std::string_view::npos;
}

std::vector<PasswordSpan> password_spans(std::string_view uri) {
  std::vector<PasswordSpan> spans;
  const std::size_t scheme_end = uri.find("://");
  const std::size_t authority = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const std::size_t at = user_part_end(uri, authority);
  std::size_t query_from = authority;
  if (at != std::string_view::npos) {
    const std::size_t colon = uri.find(':', authority);
    if (colon < at) spans.push_back({colon + 1, at, std::string_view::npos});
    query_from = at + 1;
  }
  for (std::size_t start = uri.find('?', query_from); start != std::string_view::npos;
       start = uri.find('&', start + 1)) {
    const std::size_t end = std::min(uri.find('&', start + 1), uri.size());
    const std::size_t equals = uri.find('=', start + 1);
    if (equals >= end || percent_decoded(uri.substr(start + 1, equals - start - 1)) != kPasswordKey) continue;
    spans.push_back({equals + 1, end, start});
  }
  return spans;
}

}  // namespace

std::string masked_uri(std::string_view uri) {
  std::string masked(uri);
  const std::vector<PasswordSpan> spans = password_spans(uri);
  for (auto span = spans.rbegin(); span != spans.rend(); ++span) {
    masked.replace(span->start, span->end - span->start, kMask);
  }
  return masked;
}

std::string uri_without_password(std::string_view uri) {
  std::string bare(uri);
  const std::vector<PasswordSpan> spans = password_spans(uri);
  for (auto span = spans.rbegin(); span != spans.rend(); ++span) {
    if (span->parameter == std::string_view::npos) {
      bare.erase(span->start - 1, span->end - span->start + 1);  // with its ':'
    } else if (bare[span->parameter] == '?' && span->end < bare.size()) {
      bare.erase(span->parameter + 1, span->end - span->parameter);  // "?password=x&" keeps its '?'
    } else {
      bare.erase(span->parameter, span->end - span->parameter);
    }
  }
  return bare;
}

std::vector<std::string> uri_passwords(std::string_view uri) {
  std::vector<std::string> passwords;
  for (const PasswordSpan& span : password_spans(uri)) {
    const std::string_view written = uri.substr(span.start, span.end - span.start);
    if (written.empty()) continue;
    passwords.emplace_back(written);
    passwords.push_back(percent_decoded(written));
  }
  // The longest first, so that one holding another is masked whole.
  std::sort(passwords.begin(), passwords.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return passwords;
}

std::string masked_text(std::string text, const std::vector<std::string>& passwords) {
  for (const std::string& password : passwords) {
    if (password.empty()) continue;
    for (std::size_t at = text.find(password); at != std::string::npos;
         at = text.find(password, at + kMask.size())) {
      text.replace(at, password.size(), kMask);
    }
  }
  return text;
}

}  // namespace vorn::queue
