/*
 * Prepares the launcher's data directory and brings in data from an earlier directory when one is
 * found. prepare_data_directory picks a candidate and then takes one of two ways. Without a local
 * install, migrate_data_dir copies the candidate into a staging directory, corrects the paths in
 * the copied settings and renames the result to the target. With a local install the data
 * directory is created first and locked through a file inside it; the old data is gathered in a
 * subdirectory and its entries are then renamed up one by one. The size of the lock file records
 * that this move-in has finished. Failures travel up as text in std::expected, and the outermost
 * function adds the directory's name.
 */
#include "desktop/installation_paths.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "build_settings.h"
#include "platform/data_dirs.h"
#include "desktop/settings_document.h"
#include "platform/file_io.h"
#include "platform/json_reader.h"
#include "platform/owned_fd.h"
#include "platform/temp_files.h"

namespace desktop {
namespace fs = std::filesystem;
using Result = std::expected<void, std::string>;
using platform::OwnedFd;

namespace {

// The file's size carries state besides the lock: 0 bytes until a move-in has finished, 1 byte
// afterwards.
constexpr std::string_view lock_file_name = ".launcher-data.lock";
constexpr std::string_view ready_dir_name = ".launcher-migration-ready";
constexpr std::string_view staging_prefix = ".launcher-migration-";

// Takes errno by value, so the calls made while the message is built cannot change the code being
// reported.
std::string os_error(const fs::path& path, int err) {
    return fmt::format("{}: {}", path.string(), std::strerror(err));
}

std::string os_error(const fs::path& path, const std::error_code& ec) {
    return fmt::format("{}: {}", path.string(), ec.message());
}

// Existence with missing-path errors meaning "no"; every other error is reported.
std::expected<bool, std::string> path_exists(const fs::path& path, bool follow_links) {
    struct stat st {};
    // The two calls differ for a dangling symlink: stat reports it as missing, lstat as present.
    // Callers that are about to create or rename onto a name use lstat, since the link itself
    // occupies the name.
    int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc == 0) {
        return true;
    }
    if (errno == ENOENT) {
        return false;
    }
    return std::unexpected(os_error(path, errno));
}

Result create_dir_all(const fs::path& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) {
        return std::unexpected(os_error(path, ec));
    }
    return {};
}

// A signal can interrupt a blocking flock before the lock is granted; that is a reason to wait
// again, not a failure.
int flock_retrying(int fd, int operation) {
    int rc;
    do {
        rc = ::flock(fd, operation);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

// The replace handler turns invalid UTF-8 into U+FFFD. With the library's default handler, dump
// would throw on such a string, and nothing here catches it.
std::string json_text(const nlohmann::json& value) {
    return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string os_error(const fs::path& path, const platform::Error& error) {
    return fmt::format("{}: {}", path.string(), error.text);
}

Result write_all(int fd, std::string_view data, const fs::path& path) {
    if (auto written = platform::write_all(fd, data); !written) {
        return std::unexpected(os_error(path, written.error()));
    }
    return {};
}

// Overwrites the file in place, so a failure halfway leaves it cut short. relocate_game_root uses
// it on the staging copy, which is not yet in use; rewrite_settings_paths works on the final
// directory and goes through a temporary file instead.
Result write_settings(const fs::path& dir, const nlohmann::json& settings) {
    fs::path path = dir / "settings.json";
    OwnedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd.valid()) {
        return std::unexpected(os_error(path, errno));
    }
    return write_all(fd.get(), json_text(settings), path);
}

Result copy_file_with_mode(const fs::path& from, const fs::path& to, mode_t mode) {
    // The caller saw a regular file; what stands there when it is opened is checked again.
    auto in = platform::open_regular_file(from, O_RDONLY | O_NOFOLLOW);
    if (!in) {
        return std::unexpected(os_error(from, in.error()));
    }
    // O_EXCL makes an existing destination an error instead of overwriting it. The file stays
    // private to its owner until the contents are complete.
    OwnedFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!out.valid()) {
        return std::unexpected(os_error(to, errno));
    }
    // The callback can hand back only a bool, so the text of a failed write is kept here and
    // checked after read_chunks returns.
    Result written;
    auto read = platform::read_chunks(in->get(), [&](std::span<const std::uint8_t> chunk) {
        written = write_all(out.get(), std::string_view(reinterpret_cast<const char*>(chunk.data()), chunk.size()), to);
        return written.has_value();
    });
    if (!read) {
        return std::unexpected(os_error(from, read.error()));
    }
    if (!written) {
        return written;
    }
    // Applied last and through the descriptor: fchmod ignores the umask, and a write after it
    // could clear the set-user-ID bits. The mask drops the file type bits, so a mode of 0100755
    // becomes 0755.
    if (::fchmod(out.get(), mode & 07777) != 0) {
        return std::unexpected(os_error(to, errno));
    }
    return {};
}

// Skips the first `from` parts and appends the others to the base; with `from` equal to the size,
// the base comes back unchanged.
fs::path join_components(fs::path base, const std::vector<std::string>& parts, std::size_t from) {
    for (std::size_t i = from; i < parts.size(); ++i) {
        base /= parts[i];
    }
    return base;
}

} // namespace

// Splits at "/" and keeps the root as a component of its own, so "/a//b/./c/" gives "/", "a", "b",
// "c". A "." survives only as the very first component, and ".." is kept as it stands because
// nothing is resolved on disk. An empty path gives an empty list.
std::vector<std::string> path_components(const fs::path& path) {
    const std::string& text = path.native();
    std::vector<std::string> out;
    std::size_t pos = 0;
    if (text.starts_with('/')) {
        out.emplace_back("/");
    }
    // The bound includes text.size() so that the last piece is handled as well; `pos` then becomes
    // size + 1 and ends the loop.
    while (pos <= text.size()) {
        std::size_t end = text.find('/', pos);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string_view part(text.data() + pos, end - pos);
        bool leading = out.empty();
        if (!part.empty() && (part != "." || leading)) {
            out.emplace_back(part);
        }
        pos = end + 1;
    }
    return out;
}

bool same_path_components(const fs::path& a, const fs::path& b) {
    return path_components(a) == path_components(b);
}

// Comparing whole components keeps "/data/app2" from counting as inside "/data/app", which a plain
// string prefix test would accept. An empty prefix matches every path. Links are not resolved, so
// callers that need the real location pass canonical paths.
bool has_path_prefix(const fs::path& path, const fs::path& prefix) {
    auto whole = path_components(path);
    auto head = path_components(prefix);
    return head.size() <= whole.size() && std::equal(head.begin(), head.end(), whole.begin());
}

std::optional<fs::path> parent_directory(const fs::path& path) {
    auto parts = path_components(path);
    if (parts.empty() || (parts.size() == 1 && parts[0] == "/")) {
        return std::nullopt;
    }
    parts.pop_back();
    fs::path parent;
    for (const auto& part : parts) {
        parent /= part;
    }
    return parent;
}

// An earlier directory that is the data directory itself is no candidate, as there would be
// nothing to move. An error while looking at it counts as "not there" and does not stop the start.
std::optional<fs::path> legacy_data_dir_candidate(const fs::path& data_dir, const fs::path& root,
                                                  std::string_view identifier) {
    fs::path candidate = root / fs::path(identifier);
    if (same_path_components(candidate, data_dir)) {
        return std::nullopt;
    }
    std::error_code ec;
    if (fs::is_directory(candidate, ec)) {
        return candidate;
    }
    return std::nullopt;
}

std::expected<std::optional<nlohmann::json>, std::string> read_settings_json(const fs::path& dir) {
    fs::path path = dir / "settings.json";
    auto read = platform::read_json_file(path, settings_max_bytes);
    if (read) {
        return std::optional<nlohmann::json>(std::move(*read));
    }
    // A missing file is an ordinary case with no settings to fix, while other system errors, such
    // as denied access, stop the preparation rather than leave old paths behind unnoticed.
    if (read.error().error_number == ENOENT) {
        return std::optional<nlohmann::json>();
    }
    if (read.error().error_number != 0) {
        return std::unexpected(fmt::format("{}: {}", path.string(), read.error().text));
    }
    // Not JSON within the reader's limits: left as it is.
    return std::optional<nlohmann::json>();
}

// Changes javaPath only when it lies in old_dir. For old_dir "/old", new_dir "/new" and
// "/old/jre/bin/java", the first two components ("/" and "old") are dropped and the rest is
// appended, giving "/new/jre/bin/java". A Java outside old_dir keeps its path, because it was not
// moved.
void rebase_java_path(nlohmann::json& settings, const fs::path& old_dir, const fs::path& new_dir) {
    if (!settings.is_object()) {
        return;
    }
    auto it = settings.find("javaPath");
    if (it == settings.end() || !it->is_string()) {
        return;
    }
    fs::path java(it->get<std::string>());
    if (!has_path_prefix(java, old_dir)) {
        return;
    }
    auto parts = path_components(java);
    *it = join_components(new_dir, parts, path_components(old_dir).size()).string();
}

// Copies the contents of `source` into an existing `destination`, depth first, and stops at the
// first error, leaving what was copied so far for the caller to deal with. File modes are carried
// over; directories get the default mode under the umask.
Result copy_tree(const fs::path& source, const fs::path& destination) {
    std::error_code ec;
    fs::directory_iterator it(source, ec);
    if (ec) {
        return std::unexpected(os_error(source, ec));
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) {
            return std::unexpected(os_error(source, ec));
        }
        const fs::path& entry = it->path();
        fs::path to = destination / entry.filename();
        struct stat st {};
        // lstat looks at the entry itself, so a symlink is neither directory nor regular file here
        // and ends the copy with the error below. Following links could pull in data from outside
        // the tree or loop forever.
        if (::lstat(entry.c_str(), &st) != 0) {
            return std::unexpected(os_error(entry, errno));
        }
        if (S_ISDIR(st.st_mode)) {
            if (::mkdir(to.c_str(), 0777) != 0) {
                return std::unexpected(os_error(to, errno));
            }
            if (auto copied = copy_tree(entry, to); !copied) {
                return copied;
            }
        } else if (S_ISREG(st.st_mode)) {
            if (auto copied = copy_file_with_mode(entry, to, st.st_mode); !copied) {
                return copied;
            }
        } else {
            return std::unexpected(fmt::format("Не удалось перенести специальный файл {}", entry.string()));
        }
    }
    // A failed increment turns the iterator into the end iterator and so leaves the loop like a
    // normal finish. Without this check a partly read directory would pass for a complete copy.
    if (ec) {
        return std::unexpected(os_error(source, ec));
    }
    return {};
}

// Refuses a destination that is the source or lies inside it, where the copy would meet its own
// output. Both paths are made canonical first, so a symlink cannot hide the nesting; this also
// means that both must already exist.
Result copy_data_dir_checked(const fs::path& source, const fs::path& destination) {
    std::error_code ec;
    fs::path real_source = fs::canonical(source, ec);
    if (ec) {
        return std::unexpected(os_error(source, ec));
    }
    fs::path real_destination = fs::canonical(destination, ec);
    if (ec) {
        return std::unexpected(os_error(destination, ec));
    }
    if (has_path_prefix(real_destination, real_source)) {
        return std::unexpected(std::string("Выбранный каталог лаунчера находится внутри переносимой папки"));
    }
    return copy_tree(real_source, destination);
}

// Points gameRoot in the staged settings at target/instances, the place it will have after the
// rename, not at the staging path. A game root at source/instances came along with the tree and
// needs only the new path. One in the known legacy place, or anywhere when relocate_any_game_root
// is set, is first copied into staging. Other game roots leave the settings untouched, as do
// missing settings and a relative or non-string gameRoot.
Result relocate_game_root(const fs::path& source, const fs::path& staging, const fs::path& target,
                          bool relocate_any_game_root) {
    auto read = read_settings_json(staging);
    if (!read) {
        return std::unexpected(read.error());
    }
    if (!*read) {
        return {};
    }
    nlohmann::json& settings = **read;
    if (!settings.is_object()) {
        return {};
    }
    auto game_root_it = settings.find("gameRoot");
    if (game_root_it == settings.end() || !game_root_it->is_string()) {
        return {};
    }
    const std::string game_root_text = game_root_it->get<std::string>();
    if (game_root_text.empty() || !game_root_text.starts_with('/')) {
        return {};
    }
    const fs::path game_root(game_root_text);
    const fs::path old_instances = source / "instances";
    const fs::path legacy_instances = parent_directory(source).value_or(fs::path()) /
                                      build_settings::legacy_identifier_b / "instances";
    bool copied = false;

    if (!same_path_components(game_root, old_instances)) {
        if (!same_path_components(game_root, legacy_instances) && !relocate_any_game_root) {
            return {};
        }
        auto exists = path_exists(game_root, true);
        if (!exists) {
            return std::unexpected(exists.error());
        }
        // A game root that no longer exists brings no files, but the setting is still pointed at
        // the new place below.
        if (*exists) {
            const fs::path destination = staging / "instances";
            const auto destination_parent = parent_directory(destination);
            auto parent_exists = destination_parent ? path_exists(*destination_parent, true)
                                                    : std::expected<bool, std::string>(false);
            if (!parent_exists) {
                return std::unexpected(parent_exists.error());
            }
            if (!*parent_exists) {
                return std::unexpected(std::string("Missing game directory parent"));
            }
            std::error_code ec;
            // The destination may not exist yet and canonical needs an existing path, so the
            // nesting test is made on its parent, before anything in staging is removed.
            fs::path real_parent = fs::canonical(*destination_parent, ec);
            if (ec) {
                return std::unexpected(os_error(*destination_parent, ec));
            }
            fs::path real_game_root = fs::canonical(game_root, ec);
            if (ec) {
                return std::unexpected(os_error(game_root, ec));
            }
            if (has_path_prefix(real_parent, real_game_root)) {
                return std::unexpected(
                    std::string("Выбранный каталог лаунчера находится внутри переносимой папки игры"));
            }
            auto destination_exists = path_exists(destination, false);
            if (!destination_exists) {
                return std::unexpected(destination_exists.error());
            }
            if (*destination_exists) {
                // Removes only the staged copy of source/instances, which the configured game root
                // replaces; the original stays in `source`. Merging the two would make copy_tree
                // fail on the first name they share.
                fs::remove_all(destination, ec);
                if (ec) {
                    return std::unexpected(os_error(destination, ec));
                }
            }
            if (::mkdir(destination.c_str(), 0777) != 0) {
                return std::unexpected(os_error(destination, errno));
            }
            if (auto done = copy_data_dir_checked(game_root, destination); !done) {
                return done;
            }
            copied = true;
        }
    }

    const fs::path new_game_root = target / "instances";
    *game_root_it = new_game_root.string();
    // The game root is tried before the source because it may lie inside it. With source "/old",
    // game root "/old/games" and Java at "/old/games/jre", the first call gives
    // target/instances/jre, and the second then finds no "/old" prefix to replace. When nothing
    // was copied, a Java under the old game root keeps its path.
    if (relocate_any_game_root) {
        if (copied) {
            rebase_java_path(settings, game_root, new_game_root);
        }
        rebase_java_path(settings, source, target);
    }
    return write_settings(staging, settings);
}

// Corrects the settings after the files have reached new_dir. An existing gameRoot becomes
// new_dir/instances whatever it held before, while a missing one is not added. Running it again
// after success finds nothing to change and writes nothing.
Result rewrite_settings_paths(const fs::path& old_dir, const fs::path& new_dir) {
    auto read = read_settings_json(new_dir);
    if (!read) {
        return std::unexpected(read.error());
    }
    if (!*read) {
        return {};
    }
    const nlohmann::json& original = **read;
    nlohmann::json updated = original;
    if (updated.is_object() && updated.contains("gameRoot")) {
        updated["gameRoot"] = (new_dir / "instances").string();
    }
    rebase_java_path(updated, old_dir, new_dir);
    if (updated == original) {
        return {};
    }

    // Removed again on every way out but the rename.
    auto temp = platform::TempFile::create_in(new_dir, ".tmp");
    if (!temp) {
        return std::unexpected(temp.error().text);
    }
    if (auto written = write_all(temp->fd(), json_text(updated), temp->path()); !written) {
        return written;
    }
    // The data must reach the disk before the file takes the name settings.json; otherwise a power
    // loss could leave that name on an empty or partial file.
    if (::fsync(temp->fd()) != 0) {
        return std::unexpected(os_error(temp->path(), errno));
    }
    if (auto persisted = temp->persist(new_dir / "settings.json"); !persisted) {
        return std::unexpected(persisted.error().text);
    }
    return {};
}

// An existing target ends the work at once, so the target name must appear only when the data is
// complete. That is why copying and path changes happen under a staging name, and the rename comes
// last.
Result migrate_data_dir(const fs::path& target, const std::optional<fs::path>& source,
                        bool relocate_any_game_root) {
    auto exists = path_exists(target, true);
    if (!exists) {
        return std::unexpected(exists.error());
    }
    if (*exists) {
        return {};
    }
    if (!source) {
        return create_dir_all(target);
    }
    auto parent = parent_directory(target);
    // A bare name has the parent "", which gives no directory to put the staging directory in.
    if (!parent || parent->empty()) {
        return std::unexpected(std::string("Missing data directory parent"));
    }
    if (auto created = create_dir_all(*parent); !created) {
        return created;
    }
    // A staging directory is held while it is filled, so a later start can tell one that a
    // killed start left (and removes it) from one that a running start is filling.
    platform::sweep_abandoned_temp_dirs(*parent, staging_prefix);
    // Created in the target's own parent so that the final rename normally stays within one
    // filesystem, as rename cannot cross between two.
    auto staging = platform::TempDir::create_in(*parent, staging_prefix);
    if (!staging) {
        return std::unexpected(staging.error().text);
    }
    if (auto copied = copy_data_dir_checked(*source, staging->path()); !copied) {
        return copied;
    }
    if (auto relocated = relocate_game_root(*source, staging->path(), target, relocate_any_game_root);
        !relocated) {
        return relocated;
    }
    // Renamed and given up in one step: an orderly end of the process removes the staging
    // directory only while it is still one, never the data it has become.
    if (auto renamed = staging->rename_into(target); !renamed) {
        std::error_code ec;
        // Another start may have put the target in place since the check at the top. A directory
        // there means the work is done, so the failed rename is not reported.
        if (fs::is_directory(target, ec)) {
            return {};
        }
        return std::unexpected(os_error(target, renamed.error().errno_value));
    }
    return {};
}

namespace {

// The move-in and everything before it, under the held lock.
Result prepare_own_data_directory(const fs::path& data_dir, int lock_fd,
                                  std::string_view context_identifier,
                                  const std::optional<fs::path>& candidate) {
    platform::sweep_abandoned_temp_dirs(data_dir, staging_prefix);

    const fs::path ready = data_dir / ready_dir_name;
    std::optional<fs::path> source;
    auto ready_exists = path_exists(ready, true);
    if (!ready_exists) {
        return std::unexpected(ready_exists.error());
    }
    // migrate_data_dir gives this name only to a finished copy, so a directory found here can be
    // moved in without copying again. It is preferred over the subdirectory named after the
    // identifier, and that one over the candidate from outside.
    if (*ready_exists) {
        source = ready;
    } else {
        const fs::path earlier = data_dir / fs::path(context_identifier);
        auto earlier_exists = path_exists(earlier, true);
        if (!earlier_exists) {
            return std::unexpected(earlier_exists.error());
        }
        if (*earlier_exists) {
            source = earlier;
        } else if (candidate) {
            struct stat lock_stat {};
            if (::fstat(lock_fd, &lock_stat) != 0) {
                return std::unexpected(os_error(data_dir / lock_file_name, errno));
            }
            // The candidate is taken only into a directory that shows no earlier use: an empty
            // lock file, no settings.json and no instances. The size test also keeps old data from
            // being brought in again after a user has deleted those two.
            bool untouched = lock_stat.st_size == 0;
            if (untouched) {
                auto settings = path_exists(data_dir / "settings.json", true);
                if (!settings) {
                    return std::unexpected(settings.error());
                }
                untouched = !*settings;
            }
            if (untouched) {
                auto instances = path_exists(data_dir / "instances", true);
                if (!instances) {
                    return std::unexpected(instances.error());
                }
                untouched = !*instances;
            }
            if (untouched) {
                // Copies instead of moving, since the candidate lies outside this directory and
                // stays intact. Its settings now name paths under the ready directory;
                // rewrite_settings_paths changes them to data_dir after the move below.
                if (auto migrated = migrate_data_dir(ready, candidate, true); !migrated) {
                    return migrated;
                }
                source = ready;
            }
        }
    }
    if (!source) {
        return {};
    }

    struct stat source_stat {};
    // lstat rejects a symlink to a directory: its entries would be moved out of some other place,
    // and the closing rmdir would fail on the link.
    if (::lstat(source->c_str(), &source_stat) != 0 || !S_ISDIR(source_stat.st_mode)) {
        return std::unexpected(fmt::format("Ожидался прежний каталог данных: {}", source->string()));
    }
    // The names are collected first because renaming entries out of a directory while it is being
    // read can disturb the listing.
    std::vector<fs::path> entries;
    std::error_code ec;
    fs::directory_iterator it(*source, ec);
    if (ec) {
        return std::unexpected(os_error(*source, ec));
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) {
            return std::unexpected(os_error(*source, ec));
        }
        entries.push_back(it->path());
    }
    if (ec) {
        return std::unexpected(os_error(*source, ec));
    }
    // All names are checked before the first rename, so a conflict is reported with nothing moved
    // yet. rename would silently replace an existing file, and lstat makes even a dangling link
    // count as taken.
    for (const auto& entry : entries) {
        const fs::path to = data_dir / entry.filename();
        auto taken = path_exists(to, false);
        if (!taken) {
            return std::unexpected(taken.error());
        }
        if (*taken) {
            return std::unexpected(fmt::format("Не удалось перенести {}: в каталоге установки уже есть {}",
                                               entry.string(), to.string()));
        }
    }
    // An interruption here leaves the moved entries in data_dir and the others in the source.
    // While the source directory is still there, a later run can carry on with what remains,
    // because moved names are no longer listed and so do not conflict with themselves.
    for (const auto& entry : entries) {
        const fs::path to = data_dir / entry.filename();
        if (::rename(entry.c_str(), to.c_str()) != 0) {
            return std::unexpected(os_error(entry, errno));
        }
    }
    if (auto rewritten = rewrite_settings_paths(*source, data_dir); !rewritten) {
        return rewritten;
    }
    // Grows the lock file from 0 to 1 byte to mark the move-in as done. It comes before the rmdir:
    // were the source gone and the mark not set, data without settings.json or instances would
    // look untouched and be copied in again.
    if (::ftruncate(lock_fd, 1) != 0) {
        return std::unexpected(os_error(data_dir / lock_file_name, errno));
    }
    // rmdir succeeds only on an empty directory, so an entry that appeared after the listing is
    // kept and reported rather than deleted.
    if (::rmdir(source->c_str()) != 0) {
        return std::unexpected(os_error(*source, errno));
    }
    return {};
}

} // namespace

std::expected<void, std::string> prepare_data_directory(const PathOrError& data_dir,
                                                        bool install_local_game,
                                                        std::string_view context_identifier,
                                                        const DataRootLookup& data_root) {
    if (!data_dir) {
        return std::unexpected(data_dir.error());
    }
    const fs::path& dir = *data_dir;

    std::optional<fs::path> candidate;
    // A different identifier never looks for old data in the per-user root. A failed root lookup
    // is not an error either; the directory is then prepared without a candidate.
    if (context_identifier == build_settings::app_identifier) {
        if (auto root = data_root(); root) {
            std::vector<std::string_view> identifiers;
            // The first existing directory wins, so the order is the priority. The current
            // identifier's own directory is considered only for a local install, ahead of the two
            // legacy ones.
            if (install_local_game) {
                identifiers.push_back(build_settings::app_identifier);
            }
            identifiers.push_back(build_settings::legacy_identifier_a);
            identifiers.push_back(build_settings::legacy_identifier_b);
            for (auto identifier : identifiers) {
                candidate = legacy_data_dir_candidate(dir, *root, identifier);
                if (candidate) {
                    break;
                }
            }
        }
    }

    auto fail = [&](const std::string& text) {
        return std::unexpected(fmt::format("Не удалось подготовить каталог данных {}: {}", dir.string(), text));
    };

    // No lock is taken on this way: the target may not exist yet, and creating it to hold a lock
    // file would make migrate_data_dir see it as done.
    if (!install_local_game) {
        if (auto migrated = migrate_data_dir(dir, candidate, false); !migrated) {
            return fail(migrated.error());
        }
        return {};
    }

    if (auto created = create_dir_all(dir); !created) {
        return fail(created.error());
    }
    const fs::path lock_path = dir / lock_file_name;
    // Opened without O_TRUNC, because the size left by an earlier run is the mark that
    // prepare_own_data_directory reads.
    auto lock = platform::open_regular_file(lock_path, O_RDWR | O_CREAT, 0666);
    if (!lock) {
        return fail(os_error(lock_path, lock.error()));
    }
    // Waits while another start holds the lock. That start may move data in meanwhile, so the
    // state of the directory is examined only after this call.
    if (flock_retrying(lock->get(), LOCK_EX) != 0) {
        return fail(os_error(lock_path, errno));
    }
    // Closing the descriptor on every way out releases the lock.
    if (auto prepared = prepare_own_data_directory(dir, lock->get(), context_identifier, candidate);
        !prepared) {
        return fail(prepared.error());
    }
    return {};
}

std::expected<void, std::string> prepare_data_directory(const NativeContext& context,
                                                        std::string_view context_identifier) {
    return prepare_data_directory(context.data_dir, context.install_local_game, context_identifier,
                                  [] { return platform::user_data_root(); });
}

} // namespace desktop
