#pragma once
// Decoding the manifest records from a strict JSON tree and writing them in
// canonical form. A record matches as an object with exactly its members or
// as the array of its member values in declared order, nested records alike.

#include <expected>
#include <vector>

#include "deployment/module_manifest.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace kavro::deployment::detail {

[[nodiscard]] std::expected<ModuleManifest, json::ShapeError> decode_manifest(const json::Value& v);
[[nodiscard]] std::expected<LegacyModuleManifest, json::ShapeError> decode_legacy_manifest(const json::Value& v);
[[nodiscard]] std::expected<std::vector<ModulePayload>, json::ShapeError> decode_payloads(const json::Value& v,
                                                                                          std::string_view path);
[[nodiscard]] std::expected<ModuleSource, json::ShapeError> decode_module_source(const json::Value& v,
                                                                                 std::string_view path);
[[nodiscard]] std::expected<KernelContractRequirement, json::ShapeError> decode_kernel_contract(const json::Value& v,
                                                                                                std::string_view path);

void write_module_source(json::CompactWriter& w, const ModuleSource& s);
void write_kernel_contract(json::CompactWriter& w, const KernelContractRequirement& k);
void write_manifest(json::CompactWriter& w, const ModuleManifest& m);
void write_legacy_manifest(json::CompactWriter& w, const LegacyModuleManifest& m);
void write_payloads(json::CompactWriter& w, const std::vector<ModulePayload>& payloads);

}  // namespace kavro::deployment::detail
