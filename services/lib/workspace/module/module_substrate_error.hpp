#pragma once
// ModuleSubstrateError, the error of the module registry, admission and
// request sessions. Its display texts are shown to people as the detail of
// tool and API errors, so they are fixed byte for byte.

#include <concepts>
#include <optional>
#include <type_traits>
#include <utility>
#include <string>
#include <variant>

#include "error/lib_error.hpp"
#include "module/module_id.hpp"

namespace kavro::module {

namespace substrate {
struct InvalidAddress { std::string label; std::string value; };
struct InvalidIncarnation { std::string text; };
struct UnknownModule { ModuleId module; };
struct StaleModule { ModuleRef module; };
struct DisabledModule { ModuleId module; };
struct DisconnectedRoot { ModuleId module; };
struct Cycle { ModuleId module; };
struct NotAdmitted { ModuleRef home; ModuleRef target; };
struct MissingUserProjection { std::string user; };
struct MissingTargetPrincipal { ModuleId module; std::string root_subject; };
struct AmbiguousTargetPrincipal { ModuleId module; std::string root_subject; };
struct RegistryReadFailed { std::string text; };
struct TargetPrincipalLookupFailed { std::string text; };
struct AdmissionRevalidationFailed { std::string text; };
struct TargetOperationFailed { std::string text; };
struct TargetTransactionConflict { std::string text; };
struct TargetSessionGrantFailed { std::string text; };
struct ScopeChangeRejected { std::string text; };
struct SessionMismatch { std::string field; std::string expected; std::optional<std::string> actual; };
struct UnauthenticatedSession {};
struct InactivePrincipal {};
struct StaleSameIdTargetPrincipal {};
struct DescendantSignInRequired {};
struct UnknownMember {};
struct DescendantAccountLeftBehind { std::string text; };
struct AttestationFailed { std::string text; };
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

  // From any one alternative. Constrained so it never competes with the copy
  // and move constructors.
  template <typename T>
    requires(!std::same_as<std::remove_cvref_t<T>, ModuleSubstrateError> && std::is_constructible_v<Variant, T>)
  ModuleSubstrateError(T&& alternative) : value_(std::forward<T>(alternative)) {}  // NOLINT(google-explicit-constructor)

  [[nodiscard]] const Variant& value() const { return value_; }
  template <typename T>
  [[nodiscard]] const T* get() const { return std::get_if<T>(&value_); }
  template <typename T>
  [[nodiscard]] bool is() const { return std::holds_alternative<T>(value_); }

  // The display text; never fails, never adds a prefix.
  [[nodiscard]] std::string text() const;
  // Variant name first, texts quoted.
  [[nodiscard]] std::string debug() const;

 private:
  Variant value_;
};

// A LibError that reaches substrate code: TargetOperationFailed holding the
// LibError's whole display text, prefix included.
[[nodiscard]] ModuleSubstrateError lib_error_into_substrate(const error::LibError& e);

// The debug form of a module address: "ModuleRef { module: ModuleId(\"…\"),
// incarnation: ModuleIncarnation(\"…\") }"; the alternate form puts each
// field on its own line, indented by four spaces.
[[nodiscard]] std::string debug_text(const ModuleRef& ref, bool alternate = false);

}  // namespace kavro::module
