#pragma once
// An error as the operator programs report it: an outermost message and the
// chain of causes below it, each layer adding its short context around the
// one it wraps. error_report() is the text both programs print once, at
// their entry, after "Error: ".

#include <string>
#include <vector>

namespace kavro::error {

class ContextError {
 public:
  explicit ContextError(std::string message) : message_(std::move(message)) {}
  ContextError(std::string message, std::vector<std::string> causes)
      : message_(std::move(message)), causes_(std::move(causes)) {}

  // This error as the first cause of a new outer message.
  [[nodiscard]] ContextError context(std::string outer) &&;

  [[nodiscard]] const std::string& message() const { return message_; }
  // Outermost first.
  [[nodiscard]] const std::vector<std::string>& causes() const { return causes_; }

 private:
  std::string message_;
  std::vector<std::string> causes_;
};

// The message; with causes, then an empty line, "Caused by:" and one line per
// cause: a single cause indented by four spaces, several numbered from 0
// right-aligned in five columns and ": ". A cause's further lines line up
// with the text of its first line. No final line feed.
[[nodiscard]] std::string error_report(const ContextError& error);

}  // namespace kavro::error
