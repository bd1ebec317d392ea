/*
 * Writes, reads back and acts on the text record that lets a later run settle what a killed one
 * left. It holds a head line with the fingerprint, a line of six fields per file, an end line and,
 * once marked, a done line; journal_text and parse_journal must agree on that form. Recovery finds
 * the journal, reads and parses it, refuses a foreign flash image, settles the entries and at last
 * removes the journal. Removals and renames go through open directory descriptors, so the paths in
 * where and shown serve messages.
 */
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <unistd.h>

#include "base/output.hpp"
#include "seal_journal.hpp"
#include "seal_output.hpp"
#include "seal_tree.hpp"

namespace {

constexpr char journal_head[] = "pkg-seal-journal 1";
constexpr char journal_end[] = "end";
constexpr char journal_done[] = "done";
constexpr off_t largest_journal = off_t{256} << 20;

// Names may hold any byte but '/' and NUL: spaces, newlines and '%' are
// written as %XX, so that a line splits at spaces.
std::string escaped(const std::string &text)
{
    // An empty field would leave two spaces in a row; the dot stands in for it, and unescape turns
    // it back into an empty string.
    if (text.empty())
        return ".";
    std::string out;
    for (const char c : text) {
        // Where char is signed, a byte such as 0xc3 would widen to a negative number and print as
        // ffffffc3; unsigned it gives %c3.
        const auto byte = static_cast<unsigned char>(c);
        if (byte > 0x20 && byte < 0x7f && byte != '%')
            out += c;
        else {
            char code[4];
            std::snprintf(code, sizeof code, "%%%02x", byte);
            out += code;
        }
    }
    return out;
}

bool unescape(const std::string &field, std::string &out)
{
    out.clear();
    if (field == ".")
        return true;
    for (std::size_t i = 0; i < field.size(); i++) {
        if (field[i] != '%') {
            out += field[i];
            continue;
        }
        // Two digits must follow the percent sign: for "%2" both i + 2 and the size are 2, so it
        // is refused, while "%20" has size 3 and passes.
        if (i + 2 >= field.size())
            return false;
        const std::string hex = field.substr(i + 1, 2);
        // Takes lowercase digits alone, as escaped writes them, and so keeps std::stoi below from
        // throwing on text that is no number.
        if (hex.size() != 2 || hex.find_first_not_of("0123456789abcdef") != std::string::npos)
            return false;
        out += static_cast<char>(std::stoi(hex, nullptr, 16));
        i += 2;
    }
    return true;
}

std::vector<std::string> fields_of(const std::string &line)
{
    std::vector<std::string> fields;
    std::size_t start = 0;
    // With <= rather than <, a line that ends in a space still yields its last, empty field: "a "
    // gives "a" and "". A doubled space likewise raises the count that parse_entry checks.
    while (start <= line.size()) {
        std::size_t end = line.find(' ', start);
        if (end == std::string::npos)
            end = line.size();
        fields.push_back(line.substr(start, end - start));
        start = end + 1;
    }
    return fields;
}

// A name of one directory entry, as pkg-seal writes them.
bool plain_name(const std::string &name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// The prefix limits what a journal can make this run delete to names that begin as pkg-seal's
// temporary ones do, and plain_name keeps them inside the entry's directory.
bool own_kind(const std::string &name, const char *kind)
{
    return plain_name(name) && name.compare(0, std::string(kind).size(), kind) == 0;
}

expected<void> write_text(int fd, const std::string &shown, const std::string &text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write of no bytes counts as an I/O error: errno says nothing then, and trying again
        // could loop for ever.
        if (n <= 0)
            return errno_error(n < 0 ? errno : EIO, shown);
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// The whole text of the journal in base.
expected<std::string> read_journal(int base, const std::string &shown)
{
    struct stat status;
    const expected<unique_fd> fd = open_file_in(base, journal_name, nullptr, shown, status);
    if (!fd)
        return fd.fault();
    if (status.st_size > largest_journal)
        return noted(shown, "too large for a journal of pkg-seal");
    // Sized by the status taken at opening: bytes added since are not read, and if the file has
    // shrunk, the zero read below ends the loop and resize drops the unused NUL bytes.
    std::string text(static_cast<std::size_t>(status.st_size), '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = read(fd->get(), &text[got], text.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno_error(errno, shown);
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    return text;
}

// One entry's line, split into its fields: "image" or "file", then dir,
// name, inode, temp and backup.
bool parse_entry(const std::vector<std::string> &f, journal_entry &e)
{
    if (f.size() != 6 || (f[0] != "image" && f[0] != "file"))
        return false;
    e.image = f[0] == "image";
    char *rest = nullptr;
    // strtoull tells an overflow through errno, so it must be zero beforehand. The test that rest
    // ends at the NUL refuses a number such as "12x".
    errno = 0;
    e.ino = std::strtoull(f[3].c_str(), &rest, 10);
    // An image's directory must be an absolute path, because open_entry_dir opens it as it stands;
    // a file's directory is opened below base.
    return unescape(f[1], e.dir) && unescape(f[2], e.name) && unescape(f[4], e.temp) &&
           unescape(f[5], e.backup) && errno == 0 && *rest == '\0' && plain_name(e.name) &&
           own_kind(e.temp, ".pkg-seal-new-") && own_kind(e.backup, ".pkg-seal-old-") &&
           (!e.image || (!e.dir.empty() && e.dir[0] == '/'));
}

// The directory of one entry of the journal.
expected<unique_fd> open_entry_dir(int base, const journal_entry &e, const std::string &shown)
{
    if (!e.image)
        return open_dir_below(base, e.dir, nullptr, shown);
    unique_fd fd(open(e.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid())
        return errno_error(errno, e.dir);
    return expected<unique_fd>(std::move(fd));
}

bool look(int dir, const std::string &name, struct stat &status)
{
    return fstatat(dir, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

// Removes name in dir, if it is there.
expected<void> remove_name(int dir, const std::string &name, const std::string &shown)
{
    // A name already gone counts as removed, so a recovery that was itself cut short can go over
    // the same entries again.
    if (unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT)
        return {};
    return errno_error(errno, shown);
}

// The same, said here: returns whether it is gone.
bool removed(int dir, const std::string &name, const std::string &shown)
{
    const expected<void> gone = remove_name(dir, name, shown);
    if (!gone)
        report(gone.fault());
    return gone.ok();
}

// The original of one entry, under its second name, back under its name.
expected<void> rename_back(int dir, const journal_entry &e, const std::string &path)
{
    // renameat replaces the sealed file in one step, so the name is at no moment missing. Given
    // two links to one inode it would succeed and do nothing, which is why undo_entry handles that
    // case first.
    if (renameat(dir, e.backup.c_str(), dir, e.name.c_str()) != 0)
        return errno_error(errno, path);
    return {};
}

// Puts the original of one entry back. Returns -1 after a report.
int undo_entry(int dir, const journal_entry &e, const std::string &path, const std::string &where)
{
    // Say the original's inode is 41. Name 41, backup 41: the second name is dropped. Name 57 or
    // missing, backup 41: the backup is renamed back. No backup, name 41: the original is in place
    // already, and the ciphertext alone is left to remove. No backup, name 57 or missing: there is
    // nothing to restore from, so it returns -1.
    struct stat now;
    struct stat kept;
    const bool have_now = look(dir, e.name, now);
    if (look(dir, e.backup, kept)) {
        // Not replaced yet: both names are the original.
        if (have_now && same_inode(now, kept)) {
            if (!removed(dir, e.backup, where + e.backup))
                return -1;
        } else if (done_or_said(rename_back(dir, e, path)) != 0) {
            return -1;
        }
    } else if (!have_now || static_cast<unsigned long long>(now.st_ino) != e.ino) {
        to_stderr("pkg-seal: %s: cannot be put back: its original's second name %s%s is "
                  "gone, and this is not the original\n",
                  path.c_str(), where.c_str(), e.backup.c_str());
        return -1;
    }
    return removed(dir, e.temp, where + e.temp) ? 0 : -1;
}

// Undoes the killed run's replacement of each entry (or, when it was done,
// finishes it), saying what fails. Returns whether every one was settled.
bool settle_entries(int base, const std::string &shown, const journal_read &found)
{
    // For messages: "pkg/.pkg-seal-journal" gives "pkg/", and an entry in lib is then shown as
    // "pkg/lib/" plus its name. Without a slash the prefix is empty.
    const std::size_t slash = shown.rfind('/');
    const std::string base_shown = slash == std::string::npos ? "" : shown.substr(0, slash + 1);
    bool settled = true;
    for (const journal_entry &e : found.j.entries) {
        const std::string where =
            e.image ? e.dir + "/" : base_shown + (e.dir.empty() ? "" : e.dir + "/");
        const std::string path = where + e.name;
        const unique_fd dir(opened_or_said(open_entry_dir(base, e, e.image ? e.dir : where)));
        if (dir.get() < 0) {
            // One failure does not stop the loop: the other entries are still tried and their
            // faults said, while false makes recover_journal keep the journal.
            settled = false;
            continue;
        }
        if (!found.done) {
            if (undo_entry(dir.get(), e, path, where) != 0)
                settled = false;
        } else if (!removed(dir.get(), e.backup, where + e.backup) ||
                   !removed(dir.get(), e.temp, where + e.temp))
            settled = false;
    }
    return settled;
}

// Whether base holds a journal.
expected<bool> journal_there(int base, const std::string &shown)
{
    struct stat status;
    // As links are not followed, a dangling link of that name counts as a journal too. Errors
    // other than ENOENT are passed on, because taking them for absence could let a run seal
    // half-replaced files.
    if (fstatat(base, journal_name, &status, AT_SYMLINK_NOFOLLOW) == 0)
        return true;
    if (errno == ENOENT)
        return false;
    return errno_error(errno, shown);
}

} // namespace

std::variant<journal_read, journal_fault> parse_journal(std::string_view text)
{
    journal_read out;
    std::size_t start = 0;
    int line_number = 0;
    // A line cut off by the kill has no newline: the journal ends before it.
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            break;
        const std::string line(text.substr(start, end - start));
        start = end + 1;
        line_number++;
        const std::vector<std::string> f = fields_of(line);
        // After the head, lines come in a fixed order: entries, end, then done. complete closes
        // the list, so an entry or a second end after it falls through to the fault, as does a
        // done before it.
        journal_entry e;
        if (line_number == 1) {
            if (f.size() != 3 || f[0] + " " + f[1] != journal_head)
                return journal_fault{line_number};
            out.j.fingerprint = f[2];
        } else if (line == journal_end && !out.complete)
            out.complete = true;
        else if (line == journal_done && out.complete)
            out.done = true;
        else if (!out.complete && parse_entry(f, e))
            out.j.entries.push_back(e);
        else
            return journal_fault{line_number};
    }
    if (line_number == 0)
        return journal_fault{0};
    return out;
}

std::string journal_text(const journal &j)
{
    // An entry reads, for instance, "file lib a%20b 41 .pkg-seal-new-x .pkg-seal-old-x"; the order
    // must match the field numbers in parse_entry.
    std::string text = std::string(journal_head) + " " + escaped(j.fingerprint) + "\n";
    for (const journal_entry &e : j.entries)
        text += std::string(e.image ? "image" : "file") + " " + escaped(e.dir) + " " +
                escaped(e.name) + " " + std::to_string(e.ino) + " " + escaped(e.temp) + " " +
                escaped(e.backup) + "\n";
    return text + journal_end + "\n";
}

expected<void> write_journal(int base, const std::string &shown, const journal &j)
{
    const std::string text = journal_text(j);
    // O_EXCL makes this fail when a journal exists, so the record of a killed run is not
    // overwritten.
    const unique_fd fd(
        openat(base, journal_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0)
        return errno_error(errno, shown);
    expected<void> written = write_text(fd.get(), shown, text);
    // A partial journal would send the next run into recovery, so it is taken away again; the
    // error returned is that of the write.
    if (!written)
        unlinkat(base, journal_name, 0);
    return written;
}

expected<void> mark_journal_done(int base, const std::string &shown)
{
    // Without O_CREAT there must be a journal to mark. O_APPEND puts the mark behind the end line,
    // the one place where parse_journal takes it.
    const unique_fd fd(openat(base, journal_name, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0)
        return errno_error(errno, shown);
    return write_text(fd.get(), shown, std::string(journal_done) + "\n");
}

recovery recover_journal(int base, const std::string &shown, const journal_entry &image,
                         std::string &sealed_with)
{
    const expected<bool> there = journal_there(base, shown);
    if (!there) {
        report(there.fault());
        return recovery::failed;
    }
    if (!*there)
        return recovery::none;
    const expected<std::string> text = read_journal(base, shown);
    if (!text)
        report(text.fault());
    // A failed read becomes a fault as well, so both lead to the one refusal below; it has been
    // reported already and gets no line number.
    const std::variant<journal_read, journal_fault> read =
        text ? parse_journal(*text) : journal_fault{};
    const journal_fault *bad = std::get_if<journal_fault>(&read);
    if (bad != nullptr && text)
        to_stderr("pkg-seal: %s:%d: not a line of a pkg-seal journal\n", shown.c_str(), bad->line);
    if (bad != nullptr) {
        note(shown, "the journal of a killed pkg-seal run, unreadable: kept; look at the files "
                    "named .pkg-seal-* beside the package's files");
        return recovery::failed;
    }
    const journal_read &found = std::get<journal_read>(read);
    // The journal lies in a folder that others may write to: it leads the
    // run to no file outside base but the flash image it was asked to seal.
    const auto foreign = std::find_if(
        found.j.entries.begin(), found.j.entries.end(), [&image](const journal_entry &e) {
            return e.image && (e.dir != image.dir || e.name != image.name);
        });
    // Checked over all entries before the first is touched, so a refusal leaves the package as it
    // was found.
    if (foreign != found.j.entries.end()) {
        to_stderr("pkg-seal: %s: the journal of a killed pkg-seal run names the flash image "
                  "%s/%s: run pkg-seal in place again with --flash naming it\n",
                  shown.c_str(), foreign->dir.c_str(), foreign->name.c_str());
        return recovery::failed;
    }
    if (!settle_entries(base, shown, found)) {
        note(shown, "the journal of a killed pkg-seal run: it could not be undone or finished "
                    "for the files named above; the journal is kept");
        return recovery::failed;
    }
    // Comes last: until the entries are settled the journal must stay, since it alone records
    // which names hold originals and which ciphertext.
    if (!removed(base, journal_name, shown))
        return recovery::failed;
    sealed_with = found.j.fingerprint;
    if (found.done) {
        to_stderr("pkg-seal: %s: a pkg-seal run was killed after it had replaced every file "
                  "(key fingerprint %s); its cleanup is finished: the package is sealed\n",
                  shown.c_str(), sealed_with.c_str());
        return recovery::finished;
    }
    to_stderr("pkg-seal: %s: a pkg-seal run was killed while it replaced files; undone: "
              "%zu file%s put back as before it\n",
              shown.c_str(), found.j.entries.size(), found.j.entries.size() == 1 ? "" : "s");
    return recovery::undone;
}
