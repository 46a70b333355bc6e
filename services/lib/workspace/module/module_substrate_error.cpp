/*
 * Turns each alternative of ModuleSubstrateError into two texts and carries database failures into
 * that error. text() and debug() each hand the stored variant to a visitor: TextVisitor for the
 * sentence people read, DebugVisitor for the form that names the alternative and quotes its
 * strings. std::visit needs an overload for every alternative, so a new one must be added to the
 * variant, the constructors and both visitors. On the database side, lib_error_into_substrate
 * reduces a LibError to a text plus a DatabaseCause, and database_cause finds that cause again, so
 * callers need not parse the text.
 */
#include "module/module_substrate_error.hpp"

#include <utility>

#include <fmt/format.h>

#include "db/answer_watch.hpp"

namespace kavro::module {
namespace {

using error::debug_quote;
namespace s = substrate;

// Shared by DebugVisitor and debug_text, so an id looks the same alone and inside a ModuleRef: id
// `a` gives ModuleId("a").
std::string id_debug(const ModuleId& id) { return "ModuleId(" + debug_quote(id.text()) + ")"; }
// Takes the one-line form, since `alternate` defaults to false; a reference nested in another
// alternative never gets the multi-line layout.
std::string ref_debug(const ModuleRef& r) { return debug_text(r); }

// Display sentences. Module addresses and users stand in backticks, while the text of an
// underlying failure follows a colon without quotes. Values are inserted as stored, with no
// escaping here.
struct TextVisitor {
  std::string operator()(const s::InvalidAddress& e) const {
    return fmt::format("invalid {} address `{}`", e.label, e.value);
  }
  std::string operator()(const s::InvalidIncarnation& e) const {
    return fmt::format("invalid module incarnation `{}`", e.text);
  }
  std::string operator()(const s::UnknownModule& e) const {
    return fmt::format("unknown module `{}`", e.module.text());
  }
  // Shows the incarnation as well as the id, because staleness concerns one lifetime of an id:
  // module `a` with incarnation `1` reads "module lifetime `a@1` is not current".
  std::string operator()(const s::StaleModule& e) const {
    return fmt::format("module lifetime `{}` is not current", e.module.text());
  }
  std::string operator()(const s::DisabledModule& e) const {
    return fmt::format("disabled module `{}`", e.module.text());
  }
  std::string operator()(const s::DisconnectedRoot& e) const {
    return fmt::format("module `{}` does not terminate at the configured root", e.module.text());
  }
  std::string operator()(const s::Cycle& e) const {
    return fmt::format("module ancestry cycle at `{}`", e.module.text());
  }
  std::string operator()(const s::NotAdmitted& e) const {
    return fmt::format("module `{}` is not admitted to `{}`", e.home.text(), e.target.text());
  }
  std::string operator()(const s::MissingUserProjection& e) const {
    return fmt::format("user `{}` has no active module projection", e.user);
  }
  std::string operator()(const s::MissingTargetPrincipal& e) const {
    return fmt::format("module `{}` has no active target user for root subject `{}`", e.module.text(), e.root_subject);
  }
  // The counterpart of the missing case: none was found there, more than one here. They are
  // separate alternatives, so callers can tell them apart with is() instead of reading the
  // sentence.
  std::string operator()(const s::AmbiguousTargetPrincipal& e) const {
    return fmt::format("module `{}` has more than one active target user for root subject `{}`", e.module.text(),
                       e.root_subject);
  }
  // Here and in the similar cases below, the fixed prefix names the step that failed and `text`
  // says why. Two steps that fail with the same text are told apart by the prefix alone.
  std::string operator()(const s::RegistryReadFailed& e) const { return "module registry read failed: " + e.text; }
  std::string operator()(const s::TargetPrincipalLookupFailed& e) const {
    return "target module principal lookup failed: " + e.text;
  }
  std::string operator()(const s::AdmissionRevalidationFailed& e) const {
    return "module admission revalidation failed: " + e.text;
  }
  std::string operator()(const s::TargetOperationFailed& e) const {
    return "target module operation failed: " + e.text;
  }
  std::string operator()(const s::TargetTransactionConflict& e) const {
    return "target module transaction conflict: " + e.text;
  }
  std::string operator()(const s::TargetSessionGrantFailed& e) const {
    return "target module session grant failed: " + e.text;
  }
  std::string operator()(const s::ScopeChangeRejected& e) const {
    return "module session rejected scope-changing SQL: " + e.text;
  }
  // An absent actual value is shown as NONE inside the same backticks: field `role`, expected `a`
  // and no actual value give "module session role mismatch: expected `a`, got `NONE`".
  std::string operator()(const s::SessionMismatch& e) const {
    return fmt::format("module session {} mismatch: expected `{}`, got `{}`", e.field, e.expected,
                       e.actual ? *e.actual : std::string("NONE"));
  }
  // An alternative without fields has one constant sentence; its parameter is unnamed because it
  // serves only to select the overload.
  std::string operator()(const s::UnauthenticatedSession&) const { return "module session is not authenticated"; }
  std::string operator()(const s::InactivePrincipal&) const { return "module session principal is inactive"; }
  std::string operator()(const s::StaleSameIdTargetPrincipal&) const {
    return "same-ID target principal is independent, inactive or stale";
  }
  std::string operator()(const s::DescendantSignInRequired&) const { return "descendant account must sign in here"; }
  std::string operator()(const s::UnknownMember&) const { return "that module does not know this user"; }
  std::string operator()(const s::DescendantAccountLeftBehind& e) const {
    return "descendant account created by this admission could not be removed: " + e.text;
  }
  std::string operator()(const s::AttestationFailed& e) const { return "module session attestation failed: " + e.text; }
};

// Debug form for an alternative shown by a single string: wrap("RegistryReadFailed", "x") gives
// RegistryReadFailed("x"). The name is a literal at each call, so renaming a struct does not
// change the output by itself.
std::string wrap(std::string_view name, const std::string& text) {
  return fmt::format("{}({})", name, debug_quote(text));
}

// Three layouts are used: Name { field: value } where several fields are shown, Name(value) where
// one is, and the bare name where there is none.
struct DebugVisitor {
  // Doubled braces in a format string print as single ones; a lone brace would open a placeholder.
  // Label `l` and value `v` give InvalidAddress { label: "l", value: "v" }.
  std::string operator()(const s::InvalidAddress& e) const {
    return fmt::format("InvalidAddress {{ label: {}, value: {} }}", debug_quote(e.label), debug_quote(e.value));
  }
  std::string operator()(const s::InvalidIncarnation& e) const { return wrap("InvalidIncarnation", e.text); }
  std::string operator()(const s::UnknownModule& e) const { return "UnknownModule(" + id_debug(e.module) + ")"; }
  std::string operator()(const s::StaleModule& e) const { return "StaleModule(" + ref_debug(e.module) + ")"; }
  std::string operator()(const s::DisabledModule& e) const { return "DisabledModule(" + id_debug(e.module) + ")"; }
  std::string operator()(const s::DisconnectedRoot& e) const { return "DisconnectedRoot(" + id_debug(e.module) + ")"; }
  std::string operator()(const s::Cycle& e) const { return "Cycle(" + id_debug(e.module) + ")"; }
  std::string operator()(const s::NotAdmitted& e) const {
    return fmt::format("NotAdmitted {{ home: {}, target: {} }}", ref_debug(e.home), ref_debug(e.target));
  }
  std::string operator()(const s::MissingUserProjection& e) const { return wrap("MissingUserProjection", e.user); }
  std::string operator()(const s::MissingTargetPrincipal& e) const {
    return fmt::format("MissingTargetPrincipal {{ module: {}, root_subject: {} }}", id_debug(e.module),
                       debug_quote(e.root_subject));
  }
  std::string operator()(const s::AmbiguousTargetPrincipal& e) const {
    return fmt::format("AmbiguousTargetPrincipal {{ module: {}, root_subject: {} }}", id_debug(e.module),
                       debug_quote(e.root_subject));
  }
  std::string operator()(const s::RegistryReadFailed& e) const { return wrap("RegistryReadFailed", e.text); }
  std::string operator()(const s::TargetPrincipalLookupFailed& e) const {
    return wrap("TargetPrincipalLookupFailed", e.text);
  }
  std::string operator()(const s::AdmissionRevalidationFailed& e) const {
    return wrap("AdmissionRevalidationFailed", e.text);
  }
  // Prints the text only. `cause` is left out, so two failures with equal texts and different
  // causes look the same here; database_cause tells them apart.
  std::string operator()(const s::TargetOperationFailed& e) const { return wrap("TargetOperationFailed", e.text); }
  std::string operator()(const s::TargetTransactionConflict& e) const {
    return wrap("TargetTransactionConflict", e.text);
  }
  std::string operator()(const s::TargetSessionGrantFailed& e) const {
    return wrap("TargetSessionGrantFailed", e.text);
  }
  std::string operator()(const s::ScopeChangeRejected& e) const { return wrap("ScopeChangeRejected", e.text); }
  // Keeps an absent actual value distinct from any present one: None stands without quotes, while
  // a present `x` becomes Some("x").
  std::string operator()(const s::SessionMismatch& e) const {
    return fmt::format("SessionMismatch {{ field: {}, expected: {}, actual: {} }}", debug_quote(e.field),
                       debug_quote(e.expected),
                       e.actual ? "Some(" + debug_quote(*e.actual) + ")" : std::string("None"));
  }
  std::string operator()(const s::UnauthenticatedSession&) const { return "UnauthenticatedSession"; }
  std::string operator()(const s::InactivePrincipal&) const { return "InactivePrincipal"; }
  std::string operator()(const s::StaleSameIdTargetPrincipal&) const { return "StaleSameIdTargetPrincipal"; }
  std::string operator()(const s::DescendantSignInRequired&) const { return "DescendantSignInRequired"; }
  std::string operator()(const s::UnknownMember&) const { return "UnknownMember"; }
  std::string operator()(const s::DescendantAccountLeftBehind& e) const {
    return wrap("DescendantAccountLeftBehind", e.text);
  }
  std::string operator()(const s::AttestationFailed& e) const { return wrap("AttestationFailed", e.text); }
};

}  // namespace

// Each of these constructors takes its alternative by value and moves it into the variant, which
// selects the slot by type. This works because every alternative is a struct of its own, even
// where the fields match, as in UnknownModule and DisabledModule.
ModuleSubstrateError::ModuleSubstrateError(substrate::InvalidAddress alternative) : value_(std::move(alternative)) {}
ModuleSubstrateError::ModuleSubstrateError(substrate::InvalidIncarnation alternative)
    : value_(std::move(alternative)) {}
ModuleSubstrateError::ModuleSubstrateError(substrate::UnknownModule alternative) : value_(std::move(alternative)) {}
ModuleSubstrateError::ModuleSubstrateError(substrate::StaleModule alternative) : value_(std::move(alternative)) {}
ModuleSubstrateError::ModuleSubstrateError(substrate::DisabledModule alternative) : value_(std::move(alternative)) {}
ModuleSubstrateError::ModuleSubstrateError(substrate::DisconnectedRoot alternative) : value_(std::move(alternative)) {}
ModuleSubstrateError::ModuleSubstrateError(substrate::Cycle alternative) : value_(std::move(alternative)) {}
ModuleSubstrateError::ModuleSubstrateError(substrate::NotAdmitted alternative) : value_(std::move(alternative)) {}
ModuleSubstrateError::ModuleSubstrateError(substrate::MissingUserProjection alternative)
    : value_(std::move(alternative)) {}
ModuleSubstrateError::ModuleSubstrateError(substrate::MissingTargetPrincipal alternative)
    : value_(std::move(alternative)) {}
ModuleSubstrateError::ModuleSubstrateError(substrate::AmbiguousTargetPrincipal alternative)
    : value_(std::move(alternative)) {}
ModuleSubstrateError::ModuleSubstrateError(substrate::RegistryReadFailed alternative)
    : value_(std::move(alternative)) {}
ModuleSubstrateError::ModuleSubstrateError(substrate::TargetPrincipalLookupFailed alternative)
    : value_(std::move(alternative)) {}
ModuleSubstrateError::ModuleSubstrateError(substrate::AdmissionRevalidationFailed alternative)
    : value_(std::move(alternative)) {}
ModuleSubstrateError::ModuleSubstrateError(substrate::TargetOperationFailed alternative)
    : value_(std::move(alternative)) {}
ModuleSubstrateError::ModuleSubstrateError(substrate::TargetTransactionConflict alternative)
    : value_(std::move(alternative)) {}
ModuleSubstrateError::ModuleSubstrateError(substrate::TargetSessionGrantFailed alternative)
    : value_(std::move(alternative)) {}
ModuleSubstrateError::ModuleSubstrateError(substrate::ScopeChangeRejected alternative)
    : value_(std::move(alternative)) {}
ModuleSubstrateError::ModuleSubstrateError(substrate::SessionMismatch alternative) : value_(std::move(alternative)) {}
ModuleSubstrateError::ModuleSubstrateError(substrate::UnauthenticatedSession alternative)
    : value_(std::move(alternative)) {}
ModuleSubstrateError::ModuleSubstrateError(substrate::InactivePrincipal alternative) : value_(std::move(alternative)) {}
ModuleSubstrateError::ModuleSubstrateError(substrate::StaleSameIdTargetPrincipal alternative)
    : value_(std::move(alternative)) {}
ModuleSubstrateError::ModuleSubstrateError(substrate::DescendantSignInRequired alternative)
    : value_(std::move(alternative)) {}
ModuleSubstrateError::ModuleSubstrateError(substrate::UnknownMember alternative) : value_(std::move(alternative)) {}
ModuleSubstrateError::ModuleSubstrateError(substrate::DescendantAccountLeftBehind alternative)
    : value_(std::move(alternative)) {}
ModuleSubstrateError::ModuleSubstrateError(substrate::AttestationFailed alternative) : value_(std::move(alternative)) {}
ModuleSubstrateError::ModuleSubstrateError(const ModuleSubstrateError& other) = default;
// A moved-from error still holds the same alternative, but its strings may have been emptied, so
// its texts should no longer be relied on.
ModuleSubstrateError::ModuleSubstrateError(ModuleSubstrateError&& other) noexcept = default;
ModuleSubstrateError& ModuleSubstrateError::operator=(const ModuleSubstrateError& other) = default;
ModuleSubstrateError& ModuleSubstrateError::operator=(ModuleSubstrateError&& other) noexcept = default;
ModuleSubstrateError::~ModuleSubstrateError() = default;

// The sentence is built anew on each call from the alternative held at that moment; after an
// assignment the new error's text appears.
std::string ModuleSubstrateError::text() const { return std::visit(TextVisitor{}, value_); }
// Both forms carry the same values and differ only in layout. Module `a` with incarnation `1`
// gives ModuleRef { module: ModuleId("a"), incarnation: ModuleIncarnation("1") } in the short one.
std::string debug_text(const ModuleRef& ref, bool alternate) {
  const auto incarnation = "ModuleIncarnation(" + debug_quote(ref.incarnation.text()) + ")";
  if (alternate) {
    // The last field ends with a comma too, and no line break follows the closing brace.
    return fmt::format("ModuleRef {{\n    module: {},\n    incarnation: {},\n}}", id_debug(ref.module), incarnation);
  }
  return fmt::format("ModuleRef {{ module: {}, incarnation: {} }}", id_debug(ref.module), incarnation);
}

std::string ModuleSubstrateError::debug() const { return std::visit(DebugVisitor{}, value_); }

ModuleSubstrateError lib_error_into_substrate(const error::LibError& e) {
  // The values are matched to DatabaseCause by position: kind, transport, statement_refused,
  // unanswered. The last two are both bool, so swapping them, or reordering the struct's fields,
  // would still compile and mix up their meaning.
  substrate::DatabaseCause cause{e.kind(), std::nullopt, e.is_statement_refusal(), db::is_database_unanswered(e)};
  // `transport` was left empty above and is filled only when the error carries HTTP details; empty
  // therefore means that no HTTP client code is known.
  if (const auto* http = e.http()) cause.transport = http->kind;
  // The text and the cause are stored in the result, so it can outlive `e`. The implicit
  // constructor then turns this alternative into a ModuleSubstrateError.
  return substrate::TargetOperationFailed{e.text(), cause};
}

// The result points into `e` and is not a copy: use it only while `e` lives and is not assigned to
// or moved from.
const substrate::DatabaseCause* database_cause(const ModuleSubstrateError& e) {
  const auto* failed = e.get<substrate::TargetOperationFailed>();
  // && binds tighter than ?:, so both tests guard the dereference. Null covers two cases: `e`
  // holds another alternative, or it is a TargetOperationFailed that was made without a cause.
  return failed != nullptr && failed->cause ? &*failed->cause : nullptr;
}

}  // namespace kavro::module
