// Drafts: the file's text read back whole, its mistakes refused by line, and the file in a
// system directory: written owner-only, replaced whole, removed, and never through a link.
#include "pexhost/editor/Drafts.h"

#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

using pexhost::Draft;
using pexhost::DraftFile;
using test_support::TemporaryDirectory;

Draft appeal() {
    Draft draft;
    draft.area = 1;
    draft.to = "Sam Sysop";
    draft.subject = "Appeal: my line dropped \x81\xE1";
    // 4294967295 is 2^32 - 1, so a reader that went through a signed 32-bit number would not give
    // it back.
    draft.reply_to = 4294967295u;
    draft.is_private = true;
    draft.lines = {"Dear Sam,", "", "  it was the line's fault. \xC9\xCD\xBB", "/S is text here"};
    return draft;
}

TEST(drafts, the_text_reads_back_whole_and_mistakes_name_their_line) {
    Draft read;
    ASSERT_TRUE(pexhost::parse_draft(pexhost::draft_text(appeal()), read).ok());
    EXPECT_EQ(read, appeal());
    Draft empty;
    // read still holds the appeal at this point, so equality with a default Draft also shows that
    // parsing starts afresh instead of adding to what was there.
    ASSERT_TRUE(pexhost::parse_draft(pexhost::draft_text(Draft{}), read).ok());
    EXPECT_EQ(read, empty);

    const std::string good = pexhost::draft_text(appeal());
    const struct {
        std::string text, error;
    } mistakes[] = {
        {"", "line 1: not a draft"},
        {"some other file\n", "line 1: not a draft"},
        {good.substr(0, good.size() - 1), "line 11: no line end"},
        {"pexhost draft 1\nArea: x\nReply: 0\nPrivate: No\nTo: a\nSubject: b\n\n", "line 2 or 3: expected a number"},
        {"pexhost draft 1\nArea: 40000\nReply: 0\nPrivate: No\nTo: a\nSubject: b\n\n", "line 2 or 3"},
        {"pexhost draft 1\nArea: 1\nReply: 0\nPrivate: Maybe\nTo: a\nSubject: b\n\n", "line 4: expected Yes or No"},
        {"pexhost draft 1\nArea: 1\nReply: 0\nPrivate: No\nFrom: a\nSubject: b\n\n", "line 5: expected To: "},
        {"pexhost draft 1\nArea: 1\nReply: 0\nPrivate: No\nTo: a\nSubject: b\ntext\n", "line 7: expected the empty"},
    };
    for (const auto &mistake : mistakes) {
        SCOPED_TRACE(mistake.text);
        const pexhost::Status status = pexhost::parse_draft(mistake.text, read);
        EXPECT_EQ(status.message().rfind(mistake.error, 0), 0u) << status.message();
    }
}

TEST(drafts, a_draft_is_kept_owner_only_replaced_whole_and_removed) {
    TemporaryDirectory system;
    const DraftFile file(system.path() + "/", 7);
    EXPECT_EQ(file.name(), "DRAFTS/7");
    // A missing draft is told by an ok status with the optional left empty; a status that is not
    // ok is kept for a real refusal, such as the link in the next test.
    std::optional<Draft> read;
    ASSERT_TRUE(file.load(read).ok());
    EXPECT_FALSE(read) << "no draft yet";
    ASSERT_TRUE(file.remove().ok()) << "nothing to remove is no error";

    ASSERT_TRUE(file.save(appeal()).ok());
    // Shorter than the first draft on purpose: a save that wrote over the old file without cutting
    // it would leave the tail of the appeal behind.
    Draft shorter = appeal();
    shorter.lines = {"one line"};
    const pexhost::Status saved = file.save(shorter);
    ASSERT_TRUE(saved.ok()) << saved.message();
    ASSERT_TRUE(file.load(read).ok());
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, shorter);
    struct stat info {};
    ASSERT_EQ(::stat(system.file("DRAFTS/7").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(system.file("DRAFTS").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(system.read("DRAFTS/.7.new"), "<absent>");
    // read is still set from the load above, so this also checks that loading an absent draft
    // clears the optional.
    ASSERT_TRUE(DraftFile(system.path() + "/", 8).load(read).ok());
    EXPECT_FALSE(read) << "another user's draft is their own";

    ASSERT_TRUE(file.remove().ok());
    ASSERT_TRUE(file.load(read).ok());
    EXPECT_FALSE(read);
}

TEST(drafts, links_are_never_followed) {
    TemporaryDirectory system, elsewhere;
    const std::string target = elsewhere.write("precious", "keep me\n");
    const DraftFile file(system.path() + "/", 7);
    std::optional<Draft> read;

    // A link planted as the user's file: refused to read, replaced (not written through) by a save.
    ASSERT_EQ(::mkdir(system.file("DRAFTS").c_str(), 0700), 0);
    ASSERT_EQ(::symlink(target.c_str(), system.file("DRAFTS/7").c_str()), 0);
    EXPECT_FALSE(file.load(read).ok());
    EXPECT_FALSE(read);
    // Saving succeeds where loading was refused because the name is given a new file; the target
    // keeps its text, and the load after it finds an ordinary draft.
    ASSERT_TRUE(file.save(appeal()).ok());
    EXPECT_EQ(elsewhere.read("precious"), "keep me\n");
    ASSERT_TRUE(file.load(read).ok());
    EXPECT_TRUE(read);

    // DRAFTS itself a link to another folder: nothing is read or written through it.
    TemporaryDirectory other_system;
    ASSERT_EQ(::symlink(elsewhere.path().c_str(), other_system.file("DRAFTS").c_str()), 0);
    const DraftFile linked(other_system.path() + "/", 7);
    EXPECT_FALSE(linked.save(appeal()).ok());
    // elsewhere has no file 7, so a load that followed the link would report ok and no draft; the
    // failure shows that the linked folder itself is refused.
    EXPECT_FALSE(linked.load(read).ok());
    EXPECT_EQ(elsewhere.read("7"), "<absent>");
}

} // namespace
