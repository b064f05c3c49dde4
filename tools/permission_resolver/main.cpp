// Build-time generator: reads the permission manifests and the grant groups of permissions/,
// resolves the groups into the command table and writes both as C++ construction code.
//
//   permission_resolver --manifests <dir> --capability <file>... --output <file.cpp>
//
// Grant groups are applied in the order given; a key's grants keep that order.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "shell/context_types.h"
#include "shell/permission_resolve.h"
#include "tool_support/cpp_text.h"
#include "tool_support/output_file.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

[[noreturn]] void fail(const std::string& text) {
    std::fprintf(stderr, "permission_resolver: %s\n", text.c_str());
    std::exit(1);
}

json read_json(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        fail(fmt::format("cannot open {}", path.string()));
    }
    try {
        return json::parse(in);
    } catch (const json::exception& e) {
        fail(fmt::format("{}: {}", path.string(), e.what()));
    }
}

std::vector<std::string> strings(const json& object, const char* key, const fs::path& where) {
    std::vector<std::string> out;
    if (!object.contains(key)) {
        return out;
    }
    const json& list = object.at(key);
    if (!list.is_array()) {
        fail(fmt::format("{}: \"{}\" must be an array of texts", where.string(), key));
    }
    for (const auto& item : list) {
        if (!item.is_string()) {
            fail(fmt::format("{}: \"{}\" must be an array of texts", where.string(), key));
        }
        out.push_back(item.get<std::string>());
    }
    return out;
}

std::string kebab(std::string text) {
    std::replace(text.begin(), text.end(), '_', '-');
    return text;
}

void add_permission(shell::PermissionManifest& manifest, shell::Permission permission, const fs::path& where) {
    const std::string id = permission.identifier;
    if (id.empty() || id.find(':') != std::string::npos || id == "default") {
        fail(fmt::format("{}: bad permission identifier \"{}\"", where.string(), id));
    }
    if (!manifest.permissions.emplace(id, std::move(permission)).second) {
        fail(fmt::format("{}: permission {} defined twice", where.string(), id));
    }
}

std::pair<std::string, shell::PermissionManifest> read_manifest(const fs::path& path) {
    const json doc = read_json(path);
    if (!doc.is_object() || !doc.contains("key") || !doc.at("key").is_string()) {
        fail(fmt::format("{}: a manifest needs a \"key\" text", path.string()));
    }
    shell::PermissionManifest manifest;
    // Every command gets its own allow- and deny- permission.
    for (const auto& command : strings(doc, "commands", path)) {
        add_permission(manifest, {"allow-" + kebab(command), {command}, {}, std::nullopt}, path);
        add_permission(manifest, {"deny-" + kebab(command), {}, {command}, std::nullopt}, path);
    }
    if (doc.contains("permissions")) {
        for (const auto& entry : doc.at("permissions")) {
            if (!entry.is_object() || !entry.contains("identifier") || !entry.at("identifier").is_string()) {
                fail(fmt::format("{}: a permission needs an \"identifier\" text", path.string()));
            }
            shell::Permission permission{entry.at("identifier").get<std::string>(), strings(entry, "allow", path),
                                         strings(entry, "deny", path), std::nullopt};
            if (entry.contains("scope")) {
                shell::PermissionScope scope;
                const json& s = entry.at("scope");
                for (const char* side : {"allow", "deny"}) {
                    if (s.contains(side)) {
                        if (!s.at(side).is_array()) {
                            fail(fmt::format("{}: scope \"{}\" must be an array", path.string(), side));
                        }
                        auto& target = std::string_view(side) == "allow" ? scope.allow : scope.deny;
                        for (const auto& value : s.at(side)) {
                            target.push_back(value);
                        }
                    }
                }
                permission.scope = std::move(scope);
            }
            add_permission(manifest, std::move(permission), path);
        }
    }
    if (doc.contains("default")) {
        manifest.default_set = shell::PermissionSet{"default", "", strings(doc, "default", path)};
    }
    return {doc.at("key").get<std::string>(), std::move(manifest)};
}

shell::Capability read_capability(const fs::path& path) {
    const json doc = read_json(path);
    if (!doc.is_object() || !doc.contains("identifier") || !doc.at("identifier").is_string()) {
        fail(fmt::format("{}: a grant group needs an \"identifier\" text", path.string()));
    }
    shell::Capability capability;
    capability.identifier = doc.at("identifier").get<std::string>();
    capability.description = doc.value("description", "");
    capability.windows = strings(doc, "windows", path);
    capability.webviews = strings(doc, "webviews", path);
    capability.local = doc.value("local", true);
    capability.remote_urls = strings(doc, "remote", path);
    capability.permissions = strings(doc, "permissions", path);
    return capability;
}

using tool_support::literal;

std::string literal_list(const std::vector<std::string>& items) {
    std::string out = "{";
    for (std::size_t i = 0; i < items.size(); ++i) {
        out += (i ? ", " : "") + literal(items[i]);
    }
    return out + "}";
}

std::string json_list(const std::vector<json>& values) {
    return literal(json(values).dump());
}

std::string emit(const shell::PermissionManifests& manifests, const shell::Authority& authority) {
    std::ostringstream out;
    out << "// Generated by permission_resolver from permissions/; do not edit.\n"
           "#include \"context/permissions.h\"\n\n"
           "#include <stdexcept>\n#include <string>\n#include <utility>\n\n"
           "namespace context {\nnamespace {\n\n"
           "platform::GlobPattern pattern(std::string_view text) {\n"
           "    auto compiled = platform::GlobPattern::compile(text);\n"
           "    if (!compiled) {\n"
           "        throw std::runtime_error(compiled.error());\n"
           "    }\n"
           "    return std::move(*compiled);\n"
           "}\n\n"
           "std::vector<platform::GlobPattern> patterns(std::initializer_list<std::string_view> texts) {\n"
           "    std::vector<platform::GlobPattern> out;\n"
           "    out.reserve(texts.size());\n"
           "    for (const auto text : texts) {\n"
           "        out.push_back(pattern(text));\n"
           "    }\n"
           "    return out;\n"
           "}\n\n"
           "[[maybe_unused]] shell::CommandGrant local(std::initializer_list<std::string_view> windows,\n"
           "                          std::initializer_list<std::string_view> webviews) {\n"
           "    return {shell::CommandGrant::Context::Local, std::nullopt, patterns(windows), patterns(webviews), "
           "std::nullopt};\n"
           "}\n\n"
           "[[maybe_unused]] shell::CommandGrant remote(std::string_view url, std::initializer_list<std::string_view> windows,\n"
           "                           std::initializer_list<std::string_view> webviews) {\n"
           "    return {shell::CommandGrant::Context::Remote, pattern(url), patterns(windows), patterns(webviews), "
           "std::nullopt};\n"
           "}\n\n"
           "[[maybe_unused]] std::vector<nlohmann::json> values(const char* json_array) {\n"
           "    return nlohmann::json::parse(json_array).get<std::vector<nlohmann::json>>();\n"
           "}\n\n"
           "} // namespace\n\n";

    out << "shell::PermissionManifests build_permission_manifests() {\n"
           "    shell::PermissionManifests manifests;\n";
    // The application's own manifest goes in first, then the shell's in key order.
    std::vector<const std::pair<const std::string, shell::PermissionManifest>*> order;
    for (const auto& entry : manifests) {
        order.push_back(&entry);
    }
    std::stable_partition(order.begin(), order.end(),
                          [](const auto* entry) { return entry->first == shell::app_manifest_key; });
    for (const auto* entry : order) {
        const auto& [key, manifest] = *entry;
        out << "    {\n        shell::PermissionManifest m;\n";
        if (manifest.default_set) {
            out << "        m.default_set = shell::PermissionSet{" << literal(manifest.default_set->identifier) << ", "
                << literal(manifest.default_set->description) << ", "
                << literal_list(manifest.default_set->permissions) << "};\n";
        }
        for (const auto& [id, permission] : manifest.permissions) {
            out << "        m.permissions.emplace_hint(m.permissions.end(), " << literal(id) << ", shell::Permission{"
                << literal(id) << ", " << literal_list(permission.allowed_commands) << ", "
                << literal_list(permission.denied_commands) << ", ";
            if (permission.scope) {
                out << "shell::PermissionScope{values(" << json_list(permission.scope->allow) << "), values("
                    << json_list(permission.scope->deny) << ")}";
            } else {
                out << "std::nullopt";
            }
            out << "});\n";
        }
        out << "        manifests.emplace(" << literal(key) << ", std::move(m));\n    }\n";
    }
    out << "    return manifests;\n}\n\n";

    const auto emit_table = [&](const char* name, const shell::ResolvedCommandTable& table) {
        out << "shell::ResolvedCommandTable " << name << "() {\n    shell::ResolvedCommandTable table;\n";
        for (const auto& [key, grants] : table) {
            out << "    table.emplace_hint(table.end(), " << literal(key) << ", std::vector<shell::CommandGrant>{";
            for (std::size_t i = 0; i < grants.size(); ++i) {
                const auto& g = grants[i];
                std::vector<std::string> windows;
                std::vector<std::string> webviews;
                for (const auto& p : g.windows) {
                    windows.push_back(p.text());
                }
                for (const auto& p : g.webviews) {
                    webviews.push_back(p.text());
                }
                out << (i ? ", " : "");
                if (g.context == shell::CommandGrant::Context::Local) {
                    out << "local(" << literal_list(windows) << ", " << literal_list(webviews) << ")";
                } else {
                    out << "remote(" << literal(g.remote_url->text()) << ", " << literal_list(windows) << ", "
                        << literal_list(webviews) << ")";
                }
            }
            out << "});\n";
        }
        out << "    return table;\n}\n\n";
    };
    emit_table("build_command_table", authority.allowed);
    emit_table("build_denied_table", authority.denied);
    out << "} // namespace context\n";
    return out.str();
}

int resolve_all(int argc, char** argv) {
    fs::path manifests_dir;
    fs::path output;
    std::vector<fs::path> capabilities;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view flag = argv[i];
        if (flag == "--manifests") {
            manifests_dir = argv[i + 1];
        } else if (flag == "--capability") {
            capabilities.emplace_back(argv[i + 1]);
        } else if (flag == "--output") {
            output = argv[i + 1];
        } else {
            fail(fmt::format("unknown option {}", flag));
        }
    }
    if (manifests_dir.empty() || output.empty() || argc % 2 == 0) {
        fail("usage: permission_resolver --manifests <dir> --capability <file>... --output <file.cpp>");
    }

    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(manifests_dir)) {
        if (entry.is_regular_file() && entry.path().extension() == ".json") {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());

    shell::Authority authority;
    for (const auto& file : files) {
        auto [key, manifest] = read_manifest(file);
        if (!authority.manifests.emplace(key, std::move(manifest)).second) {
            fail(fmt::format("{}: manifest {} defined twice", file.string(), key));
        }
    }
    if (!authority.manifests.contains(std::string(shell::app_manifest_key))) {
        fail("the application's own manifest is missing");
    }
    // Every default set must resolve, so a typo fails the build rather than a run-time capability.
    for (const auto& [key, manifest] : authority.manifests) {
        if (manifest.default_set) {
            const std::string name = key == shell::app_manifest_key ? "default" : key + ":default";
            if (auto resolved = shell::resolve_permission(authority.manifests, name); !resolved) {
                fail(resolved.error());
            }
        }
    }
    for (const auto& file : capabilities) {
        if (auto applied = shell::apply_capability(authority, read_capability(file)); !applied) {
            fail(fmt::format("{}: {}", file.string(), applied.error()));
        }
    }

    const std::string text = emit(authority.manifests, authority);
    // An unchanged output keeps its timestamp, which skips the recompile.
    if (auto written = tool_support::write_if_changed(output, text); !written) {
        fail(written.error());
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    try {
        return resolve_all(argc, argv);
    } catch (const std::exception& e) {
        // A value of the wrong type somewhere in the data, or a file system error.
        fail(e.what());
    }
}
