/*
 * Checks the limits put on repository ids and listed file paths so that a download stays inside
 * its model's folder, and the names given to partial files. Refusals show as a HubError, thrown by
 * the constructor for an id and by filePath for a path. The link test builds a real folder tree,
 * because a link has to exist to be followed; the others compare paths under /tmp/models and
 * create nothing there themselves.
 */
#include "hub/RepoFolder.h"
#include "hub/HubError.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace {

TEST(RepoFolder, RefusesUnsafePathsFromTheListing)
{
    // The explicit length 9 keeps the bytes after the NUL. Built from the bare literal, the string
    // would end at "nul" and test another name.
    const std::string unsafe[] = {
        "",
        "/etc/passwd.json",
        "../escape.json",
        "nested/../../escape.json",
        "a/./b.json",
        "a//b.json",
        "dir\\file.json",
        std::string("nul\0.json", 9),
        "C:config.json",
        "c:/windows/config.json",
        "line\nbreak.json",
        ".ondrel/records/config.json.json",
        "trailing/",
    };
    const hub::RepoFolder folder("/tmp/models", "owner/model");
    for (const auto& path : unsafe) {
        EXPECT_FALSE(hub::RepoFolder::isSafeRelativePath(path)) << path;
        EXPECT_THROW(folder.filePath(path), hub::HubError) << path;
    }
    // Two dots are refused as a whole path component, not as a substring, so "a.b/c..json" and
    // "..json" pass. A hidden file below a subfolder passes too.
    for (const auto* path : {"config.json", "nested/tokenizer.json", "a.b/c..json", "..json", "sub/.hidden.json"})
        EXPECT_TRUE(hub::RepoFolder::isSafeRelativePath(path)) << path;
}

TEST(RepoFolder, RefusesPathsThatLeaveTheFolderThroughALink)
{
    const auto base = fs::temp_directory_path() / ("hub-link-" + std::to_string(::getpid()));
    fs::remove_all(base);
    const hub::RepoFolder folder(base, "owner/model");
    fs::create_directories(folder.root());
    fs::create_directories(base / "outside");
    // The text "linked/config.json" has no forbidden component, so the refusal has to come from
    // resolving the link on disk.
    fs::create_directory_symlink(base / "outside", folder.root() / "linked");
    EXPECT_THROW(folder.filePath("linked/config.json"), hub::HubError);
    // The folder "nested" does not exist yet, and that must not count as an escape.
    EXPECT_EQ(folder.filePath("nested/config.json"), folder.root() / "nested/config.json");
    fs::remove_all(base);
}

TEST(RepoFolder, RefusesRepositoryIdsThatAreNotOwnerAndName)
{
    for (const auto* id :
         {"model", "../x", "owner/..", "owner/model/extra", "/owner", "owner/", "own er/model", "./model",
          ".ondrel/model", "owner/.model"})
        EXPECT_THROW(hub::RepoFolder("/tmp/models", id), hub::HubError) << id;
    EXPECT_EQ(hub::RepoFolder("/tmp/models", "mlx-community/Llama-3.2-3B-Instruct-4bit").root(),
              fs::path("/tmp/models/mlx-community/Llama-3.2-3B-Instruct-4bit"));
}

TEST(RepoFolder, NamesPartialDownloadsTheSameInEveryBuild)
{
    // A partial file resumes only if its name is found again, after an upgrade too: these names are
    // fixed, never taken from a hash the standard library may change.
    const hub::RepoFolder folder("/tmp/models", "owner/model");
    const fs::path partial = "/tmp/models/owner/model/.ondrel/partial";
    EXPECT_EQ(folder.partialPath("model.safetensors", "0123abcDEF"), partial / "model.safetensors.0123abcDEF.part");
    // Quotes and a slash do not suit a file name, so "h" and 16 hex digits stand in for the tag.
    EXPECT_EQ(folder.partialPath("model.safetensors", "W/\"3f2a-17\""),
              partial / "model.safetensors.h21a753fdd8c95616.part");
    // Plain letters, but 129 of them: here length alone brings in the hashed form.
    EXPECT_EQ(folder.partialPath("nested/tokenizer.json", std::string(129, 'a')),
              partial / "nested/tokenizer.json.hc12cb024a2e5551c.part");
}

}  // namespace
