#pragma once
// ModuleSubstrateError, the error of the module registry, admission and
// request sessions. Its display texts are shown to people as the detail of
// tool and API errors, so they are fixed byte for byte.

#include <optional>
#include <string>
#include <variant>

#include "error/lib_error.hpp"
#include "module/module_id.hpp"

namespace kavro::module {

namespace substrate {
struct InvalidAddress {
  std::string label;
  std::string value;
};
struct InvalidIncarnation {
  std::string text;
};
struct UnknownModule {
  ModuleId module;
};
struct StaleModule {
  ModuleRef module;
};
struct DisabledModule {
  ModuleId module;
};
struct DisconnectedRoot {
  ModuleId module;
};
struct Cycle {
  ModuleId module;
};
struct NotAdmitted {
  ModuleRef home;
  ModuleRef target;
};
struct MissingUserProjection {
  std::string user;
};
struct MissingTargetPrincipal {
  ModuleId module;
  std::string root_subject;
};
struct AmbiguousTargetPrincipal {
  ModuleId module;
  std::string root_subject;
};
struct RegistryReadFailed {
  std::string text;
};
struct TargetPrincipalLookupFailed {
  std::string text;
};
struct AdmissionRevalidationFailed {
  std::string text;
};
// What in the database layer failed an operation: the LibError's kind, and
// the HTTP client's for a kHttp one (the database not reached, or its answer
// past the client's bound), and whether the request was abandoned because
// the database stopped answering altogether (hung: it may still run it).
struct DatabaseCause {
  error::LibError::Kind kind = error::LibError::Kind::kDb;
  std::optional<http::HttpErrc> transport;
  bool statement_refused = false;  // LibError::is_statement_refusal
  bool unanswered = false;         // db::is_database_unanswered
};
struct TargetOperationFailed {
  std::string text;
  // Set by lib_error_into_substrate; nothing for the session's own refusals.
  std::optional<DatabaseCause> cause;
};
struct TargetTransactionConflict {
  std::string text;
};
struct TargetSessionGrantFailed {
  std::string text;
};
struct ScopeChangeRejected {
  std::string text;
};
struct SessionMismatch {
  std::string field;
  std::string expected;
  std::optional<std::string> actual;
};
struct UnauthenticatedSession {};
struct InactivePrincipal {};
struct StaleSameIdTargetPrincipal {};
struct DescendantSignInRequired {};
struct UnknownMember {};
struct DescendantAccountLeftBehind {
  std::string text;
};
struct AttestationFailed {
  std::string text;
};
}  // namespace substrate

class ModuleSubstrateError {
 public:
  // Alternatives in declaration order; index() gives the variant number.
  using Variant = std::variant<
      substrate::InvalidAddress, substrate::InvalidIncarnation, substrate::UnknownModule, substrate::StaleModule,
      substrate::DisabledModule, substrate::DisconnectedRoot, substrate::Cycle, substrate::NotAdmitted,
      substrate::MissingUserProjection, substrate::MissingTargetPrincipal, substrate::AmbiguousTargetPrincipal,
      substrate::RegistryReadFailed, substrate::TargetPrincipalLookupFailed, substrate::AdmissionRevalidationFailed,
      substrate::TargetOperationFailed, substrate::TargetTransactionConflict, substrate::TargetSessionGrantFailed,
      substrate::ScopeChangeRejected, substrate::SessionMismatch, substrate::UnauthenticatedSession,
      substrate::InactivePrincipal, substrate::StaleSameIdTargetPrincipal, substrate::DescendantSignInRequired,
      substrate::UnknownMember, substrate::DescendantAccountLeftBehind, substrate::AttestationFailed>;

  // From any one alternative (implicit, so `return substrate::Cycle{id};`
  // reads as the error it is), and the copies and moves, all out of line:
  // the variant's constructors and special members are then instantiated in
  // the one file that defines these, not in every file that returns this
  // error (in line they were nearly a tenth of the functions the build
  // compiled). NOLINTBEGIN(google-explicit-constructor)
  ModuleSubstrateError(substrate::InvalidAddress alternative);
  ModuleSubstrateError(substrate::InvalidIncarnation alternative);
  ModuleSubstrateError(substrate::UnknownModule alternative);
  ModuleSubstrateError(substrate::StaleModule alternative);
  ModuleSubstrateError(substrate::DisabledModule alternative);
  ModuleSubstrateError(substrate::DisconnectedRoot alternative);
  ModuleSubstrateError(substrate::Cycle alternative);
  ModuleSubstrateError(substrate::NotAdmitted alternative);
  ModuleSubstrateError(substrate::MissingUserProjection alternative);
  ModuleSubstrateError(substrate::MissingTargetPrincipal alternative);
  ModuleSubstrateError(substrate::AmbiguousTargetPrincipal alternative);
  ModuleSubstrateError(substrate::RegistryReadFailed alternative);
  ModuleSubstrateError(substrate::TargetPrincipalLookupFailed alternative);
  ModuleSubstrateError(substrate::AdmissionRevalidationFailed alternative);
  ModuleSubstrateError(substrate::TargetOperationFailed alternative);
  ModuleSubstrateError(substrate::TargetTransactionConflict alternative);
  ModuleSubstrateError(substrate::TargetSessionGrantFailed alternative);
  ModuleSubstrateError(substrate::ScopeChangeRejected alternative);
  ModuleSubstrateError(substrate::SessionMismatch alternative);
  ModuleSubstrateError(substrate::UnauthenticatedSession alternative);
  ModuleSubstrateError(substrate::InactivePrincipal alternative);
  ModuleSubstrateError(substrate::StaleSameIdTargetPrincipal alternative);
  ModuleSubstrateError(substrate::DescendantSignInRequired alternative);
  ModuleSubstrateError(substrate::UnknownMember alternative);
  ModuleSubstrateError(substrate::DescendantAccountLeftBehind alternative);
  ModuleSubstrateError(substrate::AttestationFailed alternative);
  // NOLINTEND(google-explicit-constructor)
  ModuleSubstrateError(const ModuleSubstrateError& other);
  ModuleSubstrateError(ModuleSubstrateError&& other) noexcept;
  ModuleSubstrateError& operator=(const ModuleSubstrateError& other);
  ModuleSubstrateError& operator=(ModuleSubstrateError&& other) noexcept;
  ~ModuleSubstrateError();

  [[nodiscard]] const Variant& value() const { return value_; }
  template <typename T>
  [[nodiscard]] const T* get() const {
    return std::get_if<T>(&value_);
  }
  template <typename T>
  [[nodiscard]] bool is() const {
    return std::holds_alternative<T>(value_);
  }

  // The display text; never fails, never adds a prefix.
  [[nodiscard]] std::string text() const;
  // Variant name first, texts quoted.
  [[nodiscard]] std::string debug() const;

 private:
  Variant value_;
};

// A LibError that reaches substrate code: TargetOperationFailed holding the
// LibError's whole display text, prefix included, and its cause.
[[nodiscard]] ModuleSubstrateError lib_error_into_substrate(const error::LibError& e);

// The database layer's failure behind `e`; null when `e` came from none.
[[nodiscard]] const substrate::DatabaseCause* database_cause(const ModuleSubstrateError& e);

// The debug form of a module address: "ModuleRef { module: ModuleId(\"…\"),
// incarnation: ModuleIncarnation(\"…\") }"; the alternate form puts each
// field on its own line, indented by four spaces.
[[nodiscard]] std::string debug_text(const ModuleRef& ref, bool alternate = false);

}  // namespace kavro::module
