// Keeping and reading drafts. Every file is reached from the system directory's descriptor
// through DRAFTS, opened without following a link, so a link planted as DRAFTS or as a
// user's file is refused and never written through.
#include "pexhost/editor/Drafts.h"

#include "pexhost/common/FileDescriptor.h"
#include "pexhost/common/WholeNumber.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pexhost {

namespace {

// Turns a draft into text and back, and keeps that text as one file a user. save writes the text
// of draft_text to a temporary file and renames it into place; load reads the file and hands it to
// parse_draft, which checks it line by line. The three file operations start with open_folder,
// whose missing flag lets load and remove take an absent folder for no draft.
constexpr std::string_view format_line = "pexhost draft 1";
constexpr const char *folder_name = "DRAFTS";

// Reads errno, so it must run before anything else that may set errno, such as the clean-up after
// a failed write.
std::string reason(const std::string &what, const std::string &where) {
    return what + " " + where + ": " + std::strerror(errno);
}

} // namespace

// Nothing is escaped, so the text reads back as the same draft only while no field holds an LF.
// With the single line "Hi" the result has eight lines: the format, five of the head, the empty
// one, then "Hi".
std::string draft_text(const Draft &draft) {
    std::string text(format_line);
    text += "\nArea: " + std::to_string(draft.area) + "\nReply: " + std::to_string(draft.reply_to) +
            "\nPrivate: " + (draft.is_private ? "Yes" : "No") + "\nTo: " + draft.to + "\nSubject: " + draft.subject +
            "\n\n";
    for (const std::string &line : draft.lines)
        text += line + "\n";
    return text;
}

Status parse_draft(std::string_view text, Draft &draft) {
    std::vector<std::string_view> lines;
    // A last line without its LF is refused, so a file cut off in mid-line does not pass for a
    // shorter draft.
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        if (end == std::string_view::npos)
            return Status::failure("line " + std::to_string(lines.size() + 1) + ": no line end");
        lines.push_back(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
    const char *keys[] = {"Area: ", "Reply: ", "Private: ", "To: ", "Subject: "};
    // A draft without text has just seven lines: format, five keys and the empty line. The check
    // also keeps the fixed indexes below in range.
    if (lines.size() < 7 || lines[0] != format_line)
        return Status::failure("line 1: not a draft (expected \"pexhost draft 1\" and its head)");
    // Filled aside and moved out at the end, so a failure leaves the caller's draft as it was.
    Draft read;
    std::string_view values[5];
    for (std::size_t i = 0; i < 5; ++i) {
        if (lines[i + 1].substr(0, std::strlen(keys[i])) != keys[i])
            return Status::failure("line " + std::to_string(i + 2) + ": expected " + keys[i]);
        values[i] = lines[i + 1].substr(std::strlen(keys[i]));
    }
    const std::optional<int> area = parse_whole_number<int>(values[0], 0, 32767);
    const std::optional<uint32_t> reply_to = parse_whole_number<uint32_t>(values[1]);
    if (!area || !reply_to)
        return Status::failure("line 2 or 3: expected a number");
    read.area = *area;
    read.reply_to = *reply_to;
    if (values[2] != "Yes" && values[2] != "No")
        return Status::failure("line 4: expected Yes or No");
    read.is_private = values[2] == "Yes";
    read.to = values[3];
    read.subject = values[4];
    if (!lines[6].empty())
        return Status::failure("line 7: expected the empty line before the text");
    for (std::size_t i = 7; i < lines.size(); ++i)
        read.lines.emplace_back(lines[i]);
    draft = std::move(read);
    return Status::success();
}

DraftFile::DraftFile(std::string system_directory, uint32_t user_number)
    : system_directory_(std::move(system_directory)), file_(std::to_string(user_number)),
      name_(std::string(folder_name) + "/" + file_) {
    if (system_directory_.empty())
        system_directory_ = ".";
}

namespace {

// The DRAFTS folder of the system directory, made when asked for; never a link. missing: it
// is not there (not an error for a reader).
Status open_folder(const std::string &system_directory, bool make, FileDescriptor &folder, bool &missing) {
    missing = false;
    FileDescriptor system(::open(system_directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!system.is_open())
        return Status::failure(reason("cannot open the system directory", system_directory));
    // EEXIST is accepted without asking what stands there; the openat below refuses a link or a
    // plain file.
    if (make && ::mkdirat(system.get(), folder_name, 0700) != 0 && errno != EEXIST)
        return Status::failure(reason("cannot make", std::string(folder_name)));
    folder.reset(::openat(system.get(), folder_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!folder.is_open()) {
        // Set for the folder alone: a system directory that cannot be opened stays an error for
        // load and remove too.
        missing = errno == ENOENT;
        return Status::failure(
            reason("cannot open the folder of drafts (a link or a file stands there)", std::string(folder_name)));
    }
    return Status::success();
}

} // namespace

Status DraftFile::save(const Draft &draft) const {
    FileDescriptor folder;
    bool missing = false;
    if (Status opened = open_folder(system_directory_, true, folder, missing); !opened)
        return opened;
    // For user 12 this is ".12.new", in the draft's own folder so that the rename stays within one
    // directory. O_EXCL below would fail on a leftover file, hence the unlink first.
    const std::string temporary = "." + file_ + ".new";
    ::unlinkat(folder.get(), temporary.c_str(), 0); // left by a writer that died
    {
        FileDescriptor out(
            ::openat(folder.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out.is_open())
            return Status::failure(reason("cannot create", name_ + ".new"));
        Status status = write_whole(out.get(), draft_text(draft)) ? Status::success()
                                                                  : Status::failure(reason("cannot write", name_));
        // The data is synced before the rename, so that after a crash the name does not stand for
        // a file whose text never reached the disk.
        if (status && ::fdatasync(out.get()) != 0)
            status = Status::failure(reason("cannot sync", name_));
        if (!status) {
            ::unlinkat(folder.get(), temporary.c_str(), 0);
            return status;
        }
    }
    // The rename replaces a link standing at the name; it never writes through it.
    if (::renameat(folder.get(), temporary.c_str(), folder.get(), file_.c_str()) != 0) {
        Status failed = Status::failure(reason("cannot rename into place", name_));
        ::unlinkat(folder.get(), temporary.c_str(), 0);
        return failed;
    }
    // Makes the rename itself durable. When this fails the new draft already stands at its name,
    // though save reports an error.
    if (::fsync(folder.get()) != 0)
        return Status::failure(reason("cannot sync the folder of", name_));
    return Status::success();
}

Status DraftFile::load(std::optional<Draft> &draft) const {
    draft.reset();
    FileDescriptor folder;
    bool missing = false;
    if (Status opened = open_folder(system_directory_, false, folder, missing); !opened)
        return missing ? Status::success() : opened;
    // O_NONBLOCK keeps the open from waiting for a writer when a FIFO stands at the name; the
    // fstat below then refuses it.
    FileDescriptor in(::openat(folder.get(), file_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!in.is_open()) {
        if (errno == ENOENT)
            return Status::success();
        return Status::failure(reason("cannot open", name_) + " (a link is not followed); left where it is");
    }
    struct stat info {};
    if (::fstat(in.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return Status::failure(name_ + " is not a plain file; left where it is");
    std::string text;
    if (!read_whole(in.get(), text))
        return Status::failure(reason("cannot read", name_));
    Draft read;
    if (Status parsed = parse_draft(text, read); !parsed)
        return Status::failure(name_ + ": " + parsed.message() + "; left where it is");
    draft = std::move(read);
    return Status::success();
}

Status DraftFile::remove() const {
    FileDescriptor folder;
    bool missing = false;
    if (Status opened = open_folder(system_directory_, false, folder, missing); !opened)
        return missing ? Status::success() : opened;
    // unlinkat takes away the name itself, so a link standing there goes and its target stays.
    if (::unlinkat(folder.get(), file_.c_str(), 0) != 0 && errno != ENOENT)
        return Status::failure(reason("cannot remove", name_));
    return Status::success();
}

} // namespace pexhost
