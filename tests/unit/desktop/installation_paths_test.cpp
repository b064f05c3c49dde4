/*
 * Runs prepare_data_directory on temporary trees to pin where launcher data ends up and what
 * happens to data from older places. On the portable way the installation directory is the data
 * directory: leftovers inside it are moved in, otherwise an older per-user directory is copied,
 * and a lock file remembers that this was done. On the system-package way the data directory lies
 * under the per-user root and is filled only when it does not exist yet. In both cases
 * settings.json may then need its paths adjusted, which the later tests check through the whole
 * step and through rewrite_settings_paths alone. Sources of a copy must survive unchanged, and a
 * failed copy must leave no staging directory.
 */
#include "desktop/installation_paths.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <map>

#include "build_settings.h"
#include "support/files.h"
#include "support/scratch_dir.h"

namespace desktop {
namespace {

namespace fs = std::filesystem;
using test_support::file_mode;
using test_support::read_file;
using test_support::ScratchDir;
using nlohmann::json;

const std::string app_id = build_settings::app_identifier;
const std::string id_a = build_settings::legacy_identifier_a;
const std::string id_b = build_settings::legacy_identifier_b;

// A per-user data root "share" and a portable installation directory "inst".
struct Machine : ::testing::Test {
    // Declared first because share and inst are built from it. Neither of them exists until a test
    // or the tested step creates it.
    ScratchDir tree;
    fs::path share = tree / "share";
    fs::path inst = tree / "inst";

    // The lambda holds its own copy of share, so it does not depend on the fixture once it has
    // been handed over.
    DataRootLookup root_lookup() const {
        return [root = share] { return PathOrError(root); };
    }
    // The true flag selects the portable way, with the installation directory itself as the data
    // directory.
    std::expected<void, std::string> prepare_portable() const {
        return prepare_data_directory(PathOrError(inst), true, app_id, root_lookup());
    }
    // The false flag selects the system-package way, where the target is a sibling of the legacy
    // directories under share.
    std::expected<void, std::string> prepare_system() const {
        return prepare_data_directory(PathOrError(share / app_id), false, app_id, root_lookup());
    }
    // An older data directory with a file, a nested file and optional settings.
    fs::path legacy(const std::string& id, const std::string& marker, std::optional<json> settings = {}) const {
        // The id may also be app_id, which makes the directory stand for the data of a system
        // package. The nested profile shows that whole trees are taken, not just top-level files.
        auto dir = tree.mkdir(fs::path("share") / id);
        tree.write(dir / "marker.txt", marker);
        tree.write(dir / "profiles/p1/profile.json", "{\"name\":\"" + marker + "\"}");
        if (settings) {
            tree.write(dir / "settings.json", settings->dump(2));
        }
        return dir;
    }
    // The size of the lock file is the record of a take-over: 0 bytes means none has completed, 1
    // byte means it is done and must not run again. fs::file_size throws if the file is missing,
    // so a run that never created the lock fails the test too.
    std::uintmax_t lock_size() const { return fs::file_size(inst / ".launcher-data.lock"); }
    json settings_in(const fs::path& dir) const { return json::parse(read_file(dir / "settings.json")); }
    // Collects names from one level only. The first prefix covers both the staging directories and
    // the ready directory, the second temporary files.
    std::vector<std::string> leftovers(const fs::path& dir) const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) {
            auto name = e.path().filename().string();
            if (name.starts_with(".launcher-migration") || name.starts_with(".tmp")) {
                out.push_back(name);
            }
        }
        return out;
    }
};

TEST_F(Machine, SystemPackageWay) {
    // No data directory and no candidate: created with its parents.
    ASSERT_TRUE(prepare_system().has_value());
    EXPECT_TRUE(fs::is_directory(share / app_id));

    // Existing data directory: nothing changes even with legacy data present.
    legacy(id_a, "A");
    // The target now exists, and that alone stops the take-over, although the directory is still
    // empty.
    ASSERT_TRUE(prepare_system().has_value());
    EXPECT_FALSE(fs::exists(share / app_id / "marker.txt"));
}

TEST_F(Machine, SystemPackageTakesLegacyAOverB) {
    legacy(id_a, "A");
    legacy(id_b, "B");
    ASSERT_TRUE(prepare_system().has_value());
    // The two sources are not merged: A is found first and B is then ignored.
    EXPECT_EQ(read_file(share / app_id / "marker.txt"), "A");
    EXPECT_EQ(read_file(share / app_id / "profiles/p1/profile.json"), "{\"name\":\"A\"}");
    EXPECT_EQ(read_file(share / id_a / "marker.txt"), "A") << "the source is never changed";
    EXPECT_TRUE(leftovers(share).empty());
}

TEST_F(Machine, PortablePrefersSystemPackageDataAndTakesOverOnce) {
    legacy(app_id, "system");
    legacy(id_a, "A");
    ASSERT_TRUE(prepare_portable().has_value());
    // The data of a system package, in share under app_id, ranks before legacy A when both exist.
    EXPECT_EQ(read_file(inst / "marker.txt"), "system");
    EXPECT_EQ(lock_size(), 1u);
    EXPECT_TRUE(leftovers(inst).empty());
    EXPECT_EQ(read_file(share / app_id / "marker.txt"), "system");

    // A later start does not take over again, even once the installation's files are gone.
    fs::remove(inst / "marker.txt");
    // With its files gone the installation looks new again, so only the byte in the lock file can
    // prevent a second copy.
    fs::remove_all(inst / "profiles");
    ASSERT_TRUE(prepare_portable().has_value());
    EXPECT_FALSE(fs::exists(inst / "marker.txt"));
    EXPECT_EQ(lock_size(), 1u);
}

TEST_F(Machine, PortableWithOwnDataTakesNothingOver) {
    // Either name alone marks the installation as having data of its own. The legacy directory is
    // a valid candidate, so a missing marker.txt proves it was skipped rather than not found.
    for (const char* own : {"settings.json", "instances"}) {
        SCOPED_TRACE(own);
        ScratchDir local;
        fs::path dir = local / "inst";
        local.mkdir("share/" + id_a);
        local.write("share/" + id_a + "/marker.txt", "A");
        if (std::string(own) == "instances") {
            local.mkdir("inst/instances");
        } else {
            local.write("inst/settings.json", "{}");
        }
        auto root = local / "share";
        ASSERT_TRUE(prepare_data_directory(PathOrError(dir), true, app_id, [root] { return PathOrError(root); }));
        EXPECT_FALSE(fs::exists(dir / "marker.txt"));
        // Nothing was taken over, so nothing is recorded: the lock file exists but stays empty.
        EXPECT_EQ(fs::file_size(dir / ".launcher-data.lock"), 0u);
    }
}

// A ready directory is a completed copy that still has to be moved into place. There is no share
// directory here, so the files can only come from it; nested directories move too, the emptied
// ready directory goes, and the lock file then records the take-over.
TEST_F(Machine, LeftoverReadyDirectoryIsMovedInWithoutCandidate) {
    tree.write("inst/.launcher-migration-ready/marker.txt", "ready");
    tree.write("inst/.launcher-migration-ready/deep/a/b.txt", "b");
    ASSERT_TRUE(prepare_portable().has_value());
    EXPECT_EQ(read_file(inst / "marker.txt"), "ready");
    EXPECT_EQ(read_file(inst / "deep/a/b.txt"), "b");
    EXPECT_FALSE(fs::exists(inst / ".launcher-migration-ready"));
    EXPECT_EQ(lock_size(), 1u);
}

// Data in a subdirectory of the installation named after app_id is moved up one level, and the
// subdirectory is removed.
TEST_F(Machine, EarlierPlaceInsideInstallationIsMovedIn) {
    tree.write("inst/" + app_id + "/marker.txt", "earlier");
    ASSERT_TRUE(prepare_portable().has_value());
    EXPECT_EQ(read_file(inst / "marker.txt"), "earlier");
    EXPECT_FALSE(fs::exists(inst / app_id));
}

TEST_F(Machine, MoveInRefusals) {
    struct Case {
        const char* name;
        std::function<void(const ScratchDir&)> setup;
        std::string expected_tail;
    };
    const std::vector<Case> cases{
        {"ready is a symbolic link",
         [](const ScratchDir& t) {
             t.write("elsewhere/marker.txt", "x");
             t.mkdir("inst");
             fs::create_directory_symlink(t / "elsewhere", t / "inst/.launcher-migration-ready");
         },
         "Ожидался прежний каталог данных: {inst}/.launcher-migration-ready"},
        {"name clash",
         [](const ScratchDir& t) {
             // a.txt has no counterpart in the installation and could be moved, but marker.txt
             // clashes. If names were checked one at a time while moving, a.txt could already have
             // left the ready directory when the clash was found.
             t.write("inst/.launcher-migration-ready/a.txt", "new a");
             t.write("inst/.launcher-migration-ready/marker.txt", "new");
             t.write("inst/marker.txt", "own");
         },
         "Не удалось перенести {inst}/.launcher-migration-ready/marker.txt: в каталоге установки уже есть "
         "{inst}/marker.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir local;
        c.setup(local);
        const fs::path dir = local / "inst";
        // The lookup fails on purpose. The expected text names the move-in problem, so the
        // lookup's own error must not replace it.
        auto result = prepare_data_directory(PathOrError(dir), true, app_id,
                                             [] { return PathOrError(std::unexpected(std::string("unknown path"))); });
        ASSERT_FALSE(result.has_value());
        std::string expected = "Не удалось подготовить каталог данных " + dir.string() + ": " + c.expected_tail;
        // Replaces each placeholder in turn. The loop ends because the scratch path does not
        // itself contain "{inst}"; 6 is the length of that placeholder.
        for (auto pos = expected.find("{inst}"); pos != std::string::npos; pos = expected.find("{inst}")) {
            expected.replace(pos, 6, dir.string());
        }
        EXPECT_EQ(result.error(), expected);
        EXPECT_FALSE(fs::exists(dir / "a.txt")) << "nothing is moved before every name is checked";
        // A refused move must not be recorded as done, or the next start would skip data that is
        // still waiting in the ready directory.
        EXPECT_EQ(fs::file_size(dir / ".launcher-data.lock"), 0u);
    }
}

// A FIFO, a socket, a device or a directory where the step expects a file: the lock file, the
// settings moved in, the older data directory to move in, a file of a legacy copy. The step
// fails at once with what stood there; nothing waits for a writer that never comes.
TEST_F(Machine, OddFilesWhereFilesBelongFailTheStepAtOnce) {
    using test_support::OddFile;
    struct Place {
        const char* name;
        fs::path odd;                // relative to the scratch tree
        fs::path prepared;           // made before the odd file, relative to the scratch tree
        std::string expected_tail;   // after "{inst}: "; {odd} is the odd file's path
        bool directory_is_fine;      // a directory there is no fault at all
    };
    // For "settings moved in" the error names {inst}/settings.json although the odd file was
    // created in the ready directory: the move comes first, and the file is read only at its new
    // place. The other errors name the path where the file was created.
    const std::vector<Place> places{
        {"lock file", "inst/.launcher-data.lock", "inst", "{odd}: {text}", false},
        {"settings moved in", "inst/.launcher-migration-ready/settings.json", "inst/.launcher-migration-ready",
         "{inst}/settings.json: {text}", false},
        {"data to move in", "inst/.launcher-migration-ready", "inst", "Ожидался прежний каталог данных: {odd}", true},
        {"file of a legacy copy", fs::path("share") / id_a / "odd", fs::path("share") / id_a,
         "Не удалось перенести специальный файл {odd}", true},
    };
    const std::map<OddFile, std::string> texts{
        {OddFile::Fifo, "Not a regular file (FIFO)"},
        {OddFile::Socket, "Not a regular file (socket)"},
        {OddFile::Device, "Not a regular file (character device)"},
        {OddFile::Directory, "Is a directory (os error 21)"},
    };
    for (const auto& place : places) {
        for (const auto kind : test_support::odd_files) {
            // A directory is valid as the ready directory and inside a legacy copy, so those two
            // places have no error to expect.
            if (kind == OddFile::Directory && place.directory_is_fine) continue;
            SCOPED_TRACE(std::string(place.name) + ", " + test_support::odd_file_name(kind));
            ScratchDir local;
            local.mkdir(place.prepared);
            const fs::path dir = local / "inst";
            const fs::path odd = local / place.odd;
            ASSERT_TRUE(test_support::make_odd_file(odd, kind));
            // Opening a FIFO for reading can wait forever for a writer, so the call runs under a
            // helper. It gets both paths where the odd file may stand, before and after the move.
            auto result = test_support::returns_without_blocking({odd, dir / "settings.json"}, [&] {
                return prepare_data_directory(PathOrError(dir), true, app_id,
                                              [&] { return PathOrError(local / "share"); });
            });
            std::string expected = "Не удалось подготовить каталог данных {inst}: " + place.expected_tail;
            for (const auto& [key, value] : {std::pair<std::string, std::string>{"{text}", texts.at(kind)},
                                             {"{odd}", odd.string()},
                                             {"{inst}", dir.string()}}) {
                for (auto pos = expected.find(key); pos != std::string::npos; pos = expected.find(key))
                    expected.replace(pos, key.size(), value);
            }
            // Calling error() on a successful result is undefined, so success is turned into a
            // text that matches no expected message.
            EXPECT_EQ(result ? std::string("(succeeded)") : result.error(), expected);
        }
    }
}

TEST_F(Machine, SymbolicLinkInLegacyDataFailsAndLeavesNoStaging) {
    auto a = legacy(id_a, "A");
    // The link points outside the legacy directory. It must be neither followed nor copied: the
    // error names the link itself, not its target.
    fs::create_symlink("/etc/hostname", a / "profiles/link");
    auto result = prepare_portable();
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().find("Не удалось перенести специальный файл " + (a / "profiles/link").string()),
              std::string::npos)
        << result.error();
    EXPECT_TRUE(leftovers(inst).empty());
    EXPECT_FALSE(fs::exists(inst / "marker.txt"));

    // The system-package way stages beside the target and cleans up the same way.
    result = prepare_system();
    ASSERT_FALSE(result.has_value());
    // On this way staging happens in share, so that is where leftovers would be. The target must
    // not exist either, because an existing directory would stop the next start from trying again.
    EXPECT_TRUE(leftovers(share).empty());
    EXPECT_FALSE(fs::exists(share / app_id));
}

TEST_F(Machine, InstallationInsideLegacyDirectoryIsRefused) {
    auto a = legacy(id_a, "A");
    auto nested = a / "portable";
    // Copying the legacy directory into a directory of its own would make the copy part of its
    // source, so the step must refuse before staging anything.
    fs::create_directories(nested);
    auto result = prepare_data_directory(PathOrError(nested), true, app_id, root_lookup());
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().ends_with("Выбранный каталог лаунчера находится внутри переносимой папки"))
        << result.error();
    EXPECT_TRUE(leftovers(nested).empty());
}

// An error passed in place of the data directory comes back without the usual prefix about
// preparing a directory, and before anything is created on disk.
TEST_F(Machine, ErrorTextOfDataDirectoryIsReturnedUnchanged) {
    auto result = prepare_data_directory(PathOrError(std::unexpected(std::string("Не удалось найти файл AppImage"))),
                                         true, app_id, root_lookup());
    EXPECT_EQ(result.error(), "Не удалось найти файл AppImage");
    EXPECT_FALSE(fs::exists(share));
}

// Legacy data is only looked for when the identifier passed in is the launcher's own. With another
// one the step still succeeds, but legacy A is left alone.
TEST_F(Machine, ForeignContextIdentifierSearchesNoCandidates) {
    legacy(id_a, "A");
    ASSERT_TRUE(prepare_data_directory(PathOrError(inst), true, "org.other.app", root_lookup()));
    EXPECT_FALSE(fs::exists(inst / "marker.txt"));
}

TEST(LegacyCandidate, Table) {
    ScratchDir t;
    t.mkdir("share/" + id_a);
    t.write("share/" + id_b, "a file, not a directory");
    fs::create_directory_symlink(t / ("share/" + id_a), t / "share/linked");
    struct Case {
        fs::path data_dir;
        std::string id;
        bool found;
    };
    // A candidate must be a directory, though a link to one counts; id_b is a plain file and is
    // refused. In the last case the data directory is the candidate itself, written with an extra
    // and a trailing slash: paths are compared by components, so it is not offered as its own
    // source.
    const std::vector<Case> cases{
        {t / "inst", id_a, true},
        {t / "inst", id_b, false},
        {t / "inst", "missing", false},
        {t / "inst", "linked", true},
        {t.path() / "share//" / (id_a + "/"), id_a, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id + " for " + c.data_dir.string());
        EXPECT_EQ(legacy_data_dir_candidate(c.data_dir, t / "share", c.id).has_value(), c.found);
    }
}

TEST_F(Machine, GameRootOnSystemPackageWay) {
    const std::string java = (share / id_a / "runtime/bin/java").string();
    struct Case {
        const char* name;
        std::function<std::string(const Machine&)> game_root;
        bool copied_from_b;
        bool rewritten;
    };
    // A gameRoot that was the instances directory of legacy A is re-pointed although that
    // directory does not exist. One inside legacy B is copied as well, even though A supplies the
    // rest of the data. An outside or relative path is kept as the user wrote it.
    const std::vector<Case> cases{
        {"old instances: re-pointed, not copied",
         [](const Machine& m) { return (m.share / id_a / "instances").string(); }, false, true},
        {"legacy B instances that exist: taken along",
         [](const Machine& m) {
             m.tree.write(fs::path("share") / id_b / "instances/world/level.dat", "B world");
             return (m.share / id_b / "instances").string();
         },
         true, true},
        {"elsewhere: unchanged", [](const Machine& m) { return (m.tree / "games").string(); }, false, false},
        {"relative: unchanged", [](const Machine&) { return std::string("games"); }, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case left a data directory in share, and an existing one would make this
        // run do nothing. This must also come before game_root, which may write legacy B's world
        // into share.
        fs::remove_all(share);
        const std::string game_root = c.game_root(*this);
        legacy(id_a, "A", json{{"gameRoot", game_root}, {"javaPath", java}, {"zeta", 1}});
        ASSERT_TRUE(prepare_system().has_value());
        auto settings = settings_in(share / app_id);
        EXPECT_EQ(settings["gameRoot"], c.rewritten ? (share / app_id / "instances").string() : game_root);
        EXPECT_EQ(settings["javaPath"], java) << "never rewritten on this way";
        EXPECT_EQ(settings["zeta"], 1);
        EXPECT_EQ(fs::exists(share / app_id / "instances/world/level.dat"), c.copied_from_b);
        if (c.rewritten) {
            // A json object keeps its keys sorted, so parsing the file and dumping it again gives
            // the same text only if it was written that way.
            EXPECT_EQ(read_file(share / app_id / "settings.json"), settings.dump(2)) << "sorted, two spaces";
        }
    }
}

TEST_F(Machine, GameRootOnPortableWay) {
    // A game directory elsewhere is taken along and the Java runtime inside it follows.
    tree.write("games/world/level.dat", "world");
    tree.write("games/java/bin/java", "#!");
    // The Java path lies under the game directory, not under legacy A. It has to follow that copy:
    // games/java/bin/java becomes inst/instances/java/bin/java.
    legacy(id_a, "A",
           json{{"gameRoot", (tree / "games").string()}, {"javaPath", (tree / "games/java/bin/java").string()}});
    ASSERT_TRUE(prepare_portable().has_value());
    auto settings = settings_in(inst);
    EXPECT_EQ(settings["gameRoot"], (inst / "instances").string());
    EXPECT_EQ(settings["javaPath"], (inst / "instances/java/bin/java").string());
    EXPECT_EQ(read_file(inst / "instances/world/level.dat"), "world");
    // The outside game directory is copied, not moved, so the user's original stays usable.
    EXPECT_EQ(read_file(tree / "games/world/level.dat"), "world");
    EXPECT_EQ(file_mode(inst / "settings.json"), 0600u);
}

TEST_F(Machine, GameRootMissingAndJavaUnderOldDataDirOnPortableWay) {
    legacy(id_a, "A",
           json{{"gameRoot", (tree / "gone").string()}, {"javaPath", (share / id_a / "jre/bin/java").string()}});
    ASSERT_TRUE(prepare_portable().has_value());
    auto settings = settings_in(inst);
    // The old game directory is gone, so there is nothing to copy. The setting still points to the
    // new place, but the directory itself is not created. The Java path was under the old data
    // directory and keeps its tail, jre/bin/java, below inst.
    EXPECT_EQ(settings["gameRoot"], (inst / "instances").string());
    EXPECT_EQ(settings["javaPath"], (inst / "jre/bin/java").string());
    EXPECT_FALSE(fs::exists(inst / "instances"));
}

TEST_F(Machine, SettingsThatAreNotJsonAreNeverRewritten) {
    auto a = legacy(id_a, "A");
    const std::string game_root = "{\"gameRoot\": \"" + (a / "instances").string() + "\",";
    const std::size_t depth = 200000;
    // The first text breaks off after a comma. The second is complete but nests 200000 arrays, so
    // a parser that recurses once per level could exhaust the stack. Both must be copied byte for
    // byte, with the old gameRoot still inside.
    for (const std::string& unread : {game_root, game_root + "\"x\":" + std::string(depth, '[') + std::string(depth, ']') + "}"}) {
        SCOPED_TRACE(unread.substr(0, 80));
        // Also removes the lock file; otherwise the second round would count as already taken over
        // and copy nothing.
        fs::remove_all(inst);
        tree.write(a / "settings.json", unread);
        ASSERT_TRUE(prepare_portable().has_value());
        EXPECT_EQ(read_file(inst / "settings.json"), unread);
    }
}

TEST(SettingsRewrite, AfterMoveIn) {
    struct Case {
        const char* name;
        json before;
        std::optional<json> after; // nullopt: file left as it was
    };
    const std::string old_dir = "/old/place", new_dir_marker = "{new}";
    // "/old/placement/java" begins with the same characters as "/old/place" but is not below it,
    // so it stays. gameRoot is replaced whatever its type, here the number 5. A document that
    // already has the right values, or is not an object, must not be written at all.
    const std::vector<Case> cases{
        {"gameRoot of any value is re-pointed", json{{"gameRoot", 5}, {"b", true}},
         json{{"gameRoot", "{new}/instances"}, {"b", true}}},
        {"javaPath under the old place", json{{"javaPath", "/old/place/jre/bin/java"}},
         json{{"javaPath", "{new}/jre/bin/java"}}},
        {"javaPath elsewhere untouched", json{{"javaPath", "/old/placement/java"}}, std::nullopt},
        {"nothing to change is not written", json{{"gameRoot", "{new}/instances"}}, std::nullopt},
        {"not an object", json::array({1, 2}), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir t;
        // Expected values need the scratch path, which is known only at run time, so {new} is
        // filled in on the serialized text and parsed again.
        const auto fill = [&](json doc) {
            std::string text = doc.dump();
            for (auto pos = text.find(new_dir_marker); pos != std::string::npos; pos = text.find(new_dir_marker)) {
                text.replace(pos, new_dir_marker.size(), t.path().string());
            }
            return json::parse(text);
        };
        const std::string original = fill(c.before).dump();
        // Written without indentation and with mode 0644, so a rewrite shows in both the text,
        // which becomes two-space indented, and the mode, which becomes 0600.
        t.write("settings.json", original);
        ::chmod((t / "settings.json").c_str(), 0644);
        struct stat before {};
        ::stat((t / "settings.json").c_str(), &before);
        ASSERT_TRUE(rewrite_settings_paths(old_dir, t.path()).has_value());
        struct stat after {};
        ::stat((t / "settings.json").c_str(), &after);
        if (c.after) {
            EXPECT_EQ(read_file(t / "settings.json"), fill(*c.after).dump(2));
            EXPECT_EQ(file_mode(t / "settings.json"), 0600u);
        } else {
            EXPECT_EQ(read_file(t / "settings.json"), original);
            // The same inode shows that the file was not replaced by a new one, even one with
            // equal content.
            EXPECT_EQ(after.st_ino, before.st_ino);
        }
        // Whether or not the settings were rewritten, no temporary file may remain beside them.
        for (const auto& e : fs::directory_iterator(t.path())) {
            EXPECT_EQ(e.path().filename(), "settings.json");
        }
    }
}

// The result has two levels: the outer one is an error when the file cannot be read, the inner one
// is empty when it is absent or not JSON. Callers can thus go on without settings but must stop on
// a read failure.
TEST(SettingsRewrite, ReadSettingsJson) {
    ScratchDir t;
    auto absent = read_settings_json(t.path());
    ASSERT_TRUE(absent.has_value());
    EXPECT_FALSE(absent->has_value());
    t.write("settings.json", "not json");
    EXPECT_FALSE(read_settings_json(t.path())->has_value());
    t.write("settings.json", "{\"a\": 1}");
    EXPECT_EQ(read_settings_json(t.path())->value()["a"], 1);
    fs::remove(t / "settings.json");
    fs::create_directory(t / "settings.json");
    EXPECT_FALSE(read_settings_json(t.path()).has_value()) << "an unreadable file is an error";
}

TEST_F(Machine, AbandonedStagingIsSweptButAHeldOneIsNot) {
    // Portable way: under the installation's lock every staging directory is abandoned.
    tree.write("inst/.launcher-migration-Ab12Cd/partial.txt", "half");
    tree.write("inst/.launcher-migration-notours/keep.txt", "kept");
    ASSERT_TRUE(prepare_portable().has_value());
    EXPECT_FALSE(fs::exists(inst / ".launcher-migration-Ab12Cd"));
    // The prefix alone is not enough to be swept: this name has seven characters after the last
    // dash, where the swept ones have six, and it is kept with its content.
    EXPECT_TRUE(fs::exists(inst / ".launcher-migration-notours/keep.txt"));

    // System-package way: one still held by a running start stays, a dead one goes.
    legacy(id_a, "A");
    tree.write("share/.launcher-migration-dead00/partial.txt", "half");
    auto held_dir = tree.mkdir("share/.launcher-migration-live00");
    // flock locks belong to the open file description, so this one blocks the tested step although
    // both run in the same process, just as a lock held by another running launcher would.
    int held = ::open(held_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    ASSERT_TRUE(prepare_system().has_value());
    EXPECT_FALSE(fs::exists(share / ".launcher-migration-dead00"));
    EXPECT_TRUE(fs::exists(held_dir));
    ::close(held);
    // Sweeping is only a side task: the take-over from legacy A still completes while another
    // start holds its staging directory.
    EXPECT_EQ(read_file(share / app_id / "marker.txt"), "A");
}

// The comparison works on the text of the path: repeated slashes and "." are ignored, but ".." is
// not resolved, so "/usr/bin/.." differs from "/usr". Prefixes match whole components, so "/a/b"
// does not cover "/a/bc". The parent of a bare name is an empty path, while "/" has no parent at
// all.
TEST(PathComponents, Table) {
    EXPECT_TRUE(same_path_components("/usr//bin/", "/usr/bin"));
    EXPECT_TRUE(same_path_components("/usr/./bin", "/usr/bin"));
    EXPECT_FALSE(same_path_components("/usr/bin/..", "/usr"));
    EXPECT_TRUE(has_path_prefix("/a/b/c", "/a/b"));
    EXPECT_TRUE(has_path_prefix("/a/b", "/a/b/"));
    EXPECT_FALSE(has_path_prefix("/a/bc", "/a/b"));
    EXPECT_FALSE(has_path_prefix("a/b", "/a"));
    EXPECT_EQ(parent_directory("/usr/bin/x"), fs::path("/usr/bin"));
    EXPECT_EQ(parent_directory("x"), fs::path(""));
    EXPECT_EQ(parent_directory("/x"), fs::path("/"));
    EXPECT_FALSE(parent_directory("/").has_value());
}

} // namespace
} // namespace desktop
