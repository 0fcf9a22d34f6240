// The password a database URI may hold, which no message, listing, log
// line or job's environment may show: in the user:password@ form and in
// each password= parameter (its name percent-encoded or not).
#ifndef VORN_QUEUE_POSTGRES_URI_PASSWORD_H_
#define VORN_QUEUE_POSTGRES_URI_PASSWORD_H_

#include <string>
#include <string_view>
#include <vector>

namespace vorn::queue {

// The URI with every password replaced by "***": the only form of it any
// message may show.
std::string masked_uri(std::string_view uri);

// The URI without its passwords (the user:password@ form loses ":password",
// a password= parameter goes whole): what a job is given, so that what it
// runs finds its own password, in ~/.pgpass say, or none.
std::string uri_without_password(std::string_view uri);

// Each password as written in the URI and percent-decoded: the forms in
// which a text from the database's library may quote it back.
std::vector<std::string> uri_passwords(std::string_view uri);

// text with every occurrence of each of passwords replaced by "***".
std::string masked_text(std::string text, const std::vector<std::string>& passwords);

}  // namespace vorn::queue

#endif  // VORN_QUEUE_POSTGRES_URI_PASSWORD_H_
