/*
 * Compares a package's tree and its flash image with a parsed manifest and appends each difference
 * to a fault list, so that one run can report many. check_package_tree walks the disk with a
 * visitor that looks each entry up in the manifest and marks it as met; what is still unmarked
 * after the walk is reported as missing, so that step must come last. The lookups are binary
 * searches and need the entries in manifest_path_less order. Script paths and the camera binding
 * are judged from the parsed manifest alone, without touching the disk. The functions that
 * describe a difference return an empty string when there is none.
 */
#include "manifest/tree.hpp"

#include "base/buffer.hpp"
#include "base/fd.hpp"
#include "base/io.hpp"
#include "base/ossl.hpp"
#include "format/camera.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

namespace {

// "a/b/c" of its components.
std::string join_components(const std::vector<std::string> &components)
{
    std::string path;
    for (const std::string &c : components)
        path += (path.empty() ? "" : "/") + c;
    return path;
}

// The comparison as a visitor: each entry met is looked up in the manifest
// and marked as met.
class comparing_visitor : public package_visitor {
  public:
    // Starts with one false flag per manifest entry, at the same index as the entry. The entries
    // must not be added to, removed or reordered while the visitor lives.
    comparing_visitor(const std::string &root_name, const manifest &m, content_check &check,
                      fault_list &faults)
        : root_name_(root_name), m_(m), check_(check), faults_(faults),
          met_(m.entries.size(), false)
    {
    }

    // Goes from the coarsest difference to the finest: unlisted, special, wrong type, wrong mode
    // or target, then contents. The first three end the visit and skip what lies below, because
    // nothing further can be compared; a wrong mode or target still lets the contents be checked.
    walk_step visit(const walk_entry &w) override
    {
        const std::string path(w.rel);
        const std::string name = full(path);
        std::string target;
        std::string why;
        // Only a link has a target to read; for other kinds the string stays empty and
        // attribute_difference does not look at it. An unreadable link gets this one fault, and
        // trouble_at keeps it from being reported as missing too.
        if (w.kind == walk_kind::symlink && read_link_target(w, target, why) != 0) {
            trouble_at(path, why);
            return walk_step::go_on;
        }
        const manifest_entry *at = find_entry(m_, path);
        const mode_t type = w.status.st_mode & S_IFMT;
        const bool special = type != S_IFDIR && type != S_IFREG && type != S_IFLNK;
        if (at == nullptr) {
            fault(name,
                  special ? std::string(type_name(w.status.st_mode)) + ", which no package may hold"
                          : std::string(type_name(w.status.st_mode)) + " not in the manifest");
            // An unlisted directory gives one fault, not one for everything inside it. Nothing
            // below it can be listed either, as the parser refuses entries below an unlisted
            // directory.
            return walk_step::skip_below;
        }
        const manifest_entry &e = *at;
        // find_entry points into the vector, so the distance from its start is the index. Marking
        // comes before the type checks, so an entry of the wrong type is not called missing as
        // well. If a listed directory is a file on disk, though, the entries listed below it stay
        // unmarked and each is reported as missing.
        met_[static_cast<std::size_t>(at - m_.entries.data())] = true;
        if (special) {
            fault(name, std::string(type_name(w.status.st_mode)) + ", which no package may hold");
            return walk_step::skip_below;
        }
        std::string what = type_difference(w.status.st_mode, e, "the manifest lists");
        if (!what.empty()) {
            fault(name, what);
            return walk_step::skip_below;
        }
        what = attribute_difference(w.status.st_mode, target, e, "the manifest says");
        if (!what.empty())
            fault(name, what);
        // Hashing works on the descriptor the walk opened, not on the name, so a rename in between
        // cannot swap the file being checked.
        if (e.type == manifest_type::file)
            check_.file(e, w.fd, w.status, name, faults_);
        return walk_step::go_on;
    }

    walk_step trouble(const walk_problem &p) override
    {
        trouble_at(std::string(p.rel), walk_fault_text(p));
        return walk_step::go_on;
    }

    void trouble_at(const std::string &path, const std::string &what)
    {
        fault(full(path), what);
        // Its entry, if listed, counts as met: the trouble names it already.
        const manifest_entry *at = find_entry(m_, path);
        if (at != nullptr)
            met_[static_cast<std::size_t>(at - m_.entries.data())] = true;
    }

    // Call it only after the walk has ended: before that, entries not yet reached would count as
    // missing.
    void missing()
    {
        for (std::size_t i = 0; i < met_.size(); i++)
            if (!met_[i])
                fault(full(m_.entries[i].path),
                      std::string("missing: the manifest lists ") + type_name(m_.entries[i].type));
    }

  private:
    std::string full(const std::string &path) const
    {
        return root_name_ + "/" + display_path(path);
    }
    void fault(const std::string &path, const std::string &what)
    {
        faults_.push_back({path, what});
    }

    // These refer to the caller's objects, which must outlive the visitor.
    const std::string &root_name_;
    const manifest &m_;
    content_check &check_;
    fault_list &faults_;
    std::vector<bool> met_;
};

} // namespace

std::string type_difference(mode_t mode, const manifest_entry &e, const char *listed)
{
    const mode_t type = mode & S_IFMT;
    // Whatever is neither a directory nor a regular file falls to link here, a FIFO included. That
    // is why the test below first requires one of the three plain types: without it a FIFO would
    // match a listed link.
    const manifest_type found = type == S_IFDIR   ? manifest_type::directory
                                : type == S_IFREG ? manifest_type::file
                                                  : manifest_type::link;
    if ((type == S_IFDIR || type == S_IFREG || type == S_IFLNK) && found == e.type)
        return {};
    return std::string(type_name(mode)) + ", " + listed + " " + type_name(e.type);
}

std::string attribute_difference(mode_t mode, const std::string &target, const manifest_entry &e,
                                 const char *listed)
{
    // The mask keeps the set-ID and sticky bits, so 04755 on disk differs from a listed 0755. A
    // link's own mode is not compared, since the manifest holds none for it.
    if (e.type != manifest_type::link && (mode & 07777) != e.mode)
        return "mode " + mode_octal(mode) + ", " + listed + " " + mode_octal(e.mode);
    if (e.type == manifest_type::link && target != e.target)
        return "link target " + display_path(target) + ", " + listed + " " + display_path(e.target);
    return {};
}

const char *type_name(mode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFDIR:
        return "a directory";
    case S_IFREG:
        return "a file";
    case S_IFLNK:
        return "a symbolic link";
    case S_IFIFO:
        return "a FIFO";
    case S_IFSOCK:
        return "a socket";
    case S_IFCHR:
    case S_IFBLK:
        return "a device node";
    default:
        return "of an unknown type";
    }
}

const char *type_name(manifest_type type)
{
    switch (type) {
    case manifest_type::directory:
        return "a directory";
    case manifest_type::file:
        return "a file";
    case manifest_type::link:
        return "a symbolic link";
    }
    return "";
}

const manifest_entry *find_entry(const manifest &m, std::string_view path)
{
    // lower_bound gives the first entry not less than path, which may be a different one, hence
    // the equality test. The order goes by component, not by plain bytes: "a/b" sorts before
    // "a-b", although '-' is a smaller byte than '/'. Searching with an ordinary string comparison
    // would miss entries. The pointer holds until the vector changes.
    const auto at = std::lower_bound(
        m.entries.begin(), m.entries.end(), path,
        [](const manifest_entry &e, std::string_view p) { return manifest_path_less(e.path, p); });
    return at != m.entries.end() && at->path == path ? &*at : nullptr;
}

// Opens name only if it is still the inode described by seen. A file exchanged since then is told
// apart from other failures by errno ESTALE, which check_package_image turns into its own message.
// The caller owns the descriptor returned.
int open_seen_regular(int dirfd, const char *name, const struct stat &seen)
{
    struct stat status;
    walk_fault fault = walk_fault::cannot_open;
    const int fd = open_seen_inode(dirfd, name, seen, walk_open::read_only, status, fault);
    if (fd < 0 && fault == walk_fault::changed)
        errno = ESTALE;
    return fd;
}

bool package_visitor::skip(const walk_entry &e)
{
    // The manifest is not listed in itself and would otherwise be reported as unlisted. Only the
    // one at the top is passed over; a file of that name deeper down is compared like any other.
    return e.depth == 0 && std::strcmp(e.name, manifest_name) == 0;
}

int walk_package_tree(int root_fd, package_visitor &visitor)
{
    walk_options options(package_path_limit);
    options.sorted = true;
    // Files arrive at the visitor already open for reading, which the content check relies on.
    options.files = walk_open::read_only;
    return walk_tree(root_fd, ".", options, visitor);
}

std::string path_limit_fault()
{
    return "path too long: the camera takes " + std::to_string(package_path_limit) +
           " bytes below setup/ at most (" + std::to_string(camera_path_limit) +
           " in all), and would leave it sealed";
}

std::string walk_fault_text(const walk_problem &p)
{
    std::string because = std::strerror(p.err);
    switch (p.fault) {
    case walk_fault::cannot_open:
        return "cannot be opened: " + because;
    case walk_fault::cannot_read:
        return "cannot be read: " + because;
    case walk_fault::cannot_look:
        return "cannot be looked at: " + because;
    case walk_fault::changed:
        return "changed while being opened";
    case walk_fault::too_long:
        return path_limit_fault();
    case walk_fault::too_deep:
        return "too deep";
    }
    return because;
}

int read_link_target(const walk_entry &e, std::string &target, std::string &why)
{
    // readlinkat cuts a long target without an error and adds no terminator. With 4097 bytes of
    // room, a result of 4097 may have been cut and is refused as ENAMETOOLONG, while 4096 or fewer
    // is known to be whole.
    std::vector<char> text(manifest_path_cap + 2);
    const ssize_t n = readlinkat(e.dir, e.name, text.data(), text.size());
    if (n < 0 || static_cast<std::size_t>(n) >= text.size()) {
        const int err = n < 0 ? errno : ENAMETOOLONG;
        why = std::string("cannot be read: ") + std::strerror(err);
        return -1;
    }
    target.assign(text.data(), static_cast<std::size_t>(n));
    return 0;
}

void check_package_tree(int root_fd, const std::string &root_name, const manifest &m,
                        content_check &check, fault_list &faults)
{
    comparing_visitor visitor(root_name, m, check, faults);
    walk_package_tree(root_fd, visitor);
    visitor.missing();
}

void check_package_image(int dirfd, const char *name, const std::string &shown, const manifest &m,
                         content_check &check, fault_list &faults)
{
    const std::string &path = shown;
    struct stat seen;
    // A link is looked at itself, not followed, so an image that is a link ends as "not a file"
    // below, even if it points to a regular file.
    if (fstatat(dirfd, name, &seen, AT_SYMLINK_NOFOLLOW) != 0) {
        // Saved at once, since building the message may change errno. ENOENT is a fault only when
        // the manifest lists an image; neither listed nor present is a match.
        const int err = errno;
        if (err != ENOENT)
            faults.push_back({path, std::string("cannot be looked at: ") + std::strerror(err)});
        else if (m.image.present)
            faults.push_back({path, "missing: the manifest lists a flash image"});
        return;
    }
    if (!m.image.present) {
        faults.push_back({path, "a flash image, the manifest lists none"});
        return;
    }
    if (!S_ISREG(seen.st_mode)) {
        faults.push_back({path, std::string(type_name(seen.st_mode)) + ", not a file"});
        return;
    }
    const int fd = open_seen_regular(dirfd, name, seen);
    if (fd < 0) {
        const int err = errno;
        faults.push_back({path, err == ESTALE
                                    ? std::string("changed while being opened")
                                    : std::string("cannot be opened: ") + std::strerror(err)});
        return;
    }
    // Closes the descriptor on return, so the image check must be done with it by then.
    const unique_fd owner(fd);
    check.image(m.image, fd, seen, path, faults);
}

int sha256_of_file(int fd, const struct stat &status, sha256_digest &digest, std::uint64_t &length,
                   pread_call call)
{
    // A small file is read once: one byte more than it holds comes back
    // short. A large one takes no more than the cap.
    const std::size_t size = status.st_size < 0 ? 0 : static_cast<std::size_t>(status.st_size);
    // The size only chooses the buffer; the loop decides where the file ends. The extra byte lets
    // a file that fits be recognised as finished by its first read: 10000 bytes read into room for
    // 10001 come back short. The cap is applied last and so wins over the other two.
    const std::size_t buffer_size =
        std::min(std::max(size + 1, io_buffer_alignment), hash_buffer_cap);
    const io_buffer buffer = make_io_buffer(buffer_size);
    const md_ctx_ptr ctx(EVP_MD_CTX_new());
    if (!buffer || !ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        errno = ENOMEM;
        return -1;
    }
    length = 0;
    // Reads by offset and leaves the descriptor's position out of it. A read shorter than the
    // buffer ends the loop; a file whose length is an exact multiple of the buffer takes one more
    // read, which returns 0. The length given back is the count of bytes hashed, not st_size, so a
    // file that grew shows up in it. On failure the digest must not be used.
    for (;;) {
        const long n = read_once_at(fd, buffer.get(), static_cast<long>(buffer_size),
                                    static_cast<off_t>(length), call);
        if (n < 0)
            return -1;
        if (n > 0 && EVP_DigestUpdate(ctx.get(), buffer.get(), static_cast<std::size_t>(n)) != 1) {
            errno = EIO;
            return -1;
        }
        length += static_cast<std::uint64_t>(n);
        if (static_cast<std::size_t>(n) < buffer_size)
            break;
    }
    if (EVP_DigestFinal_ex(ctx.get(), digest.data(), nullptr) != 1) {
        errno = EIO;
        return -1;
    }
    return 0;
}

std::string display_path(const std::string &path)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : path) {
        // Where char is signed, a byte such as 0xC3 would be negative: it would pass as a control
        // character and give a bad index into digits.
        const auto c = static_cast<unsigned char>(ch);
        // A newline becomes %0A and '%' becomes %25, so a name cannot break a message into two
        // lines. Spaces and bytes from 0x80 up stay as they are, unlike in manifest_escape, so
        // this spelling is for messages and not for the manifest.
        if (c < ' ' || c == 0x7f || c == '%') {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

namespace {

// Follows path, below setup/, through the links m lists, as the kernel
// would: the entry it ends at, or null with why.
const manifest_entry *resolve_listed(const manifest &m, const std::string &path, std::string &why)
{
    // Between steps, at is the entry that done spells, and null stands for setup/ itself.
    std::vector<std::string> done; // the directories resolved so far
    std::vector<std::string> todo; // components still to go, the next one last
    const auto push_components = [&todo](const std::string &text) {
        std::size_t end = text.size();
        while (end > 0) {
            const std::size_t slash = text.rfind('/', end - 1);
            const std::size_t from = slash == std::string::npos ? 0 : slash + 1;
            todo.push_back(text.substr(from, end - from));
            end = slash == std::string::npos ? 0 : slash;
        }
    };
    push_components(path);
    const manifest_entry *at = nullptr;
    int hops = 0;
    while (!todo.empty()) {
        const std::string c = todo.back();
        todo.pop_back();
        if (c.empty() || c == ".")
            continue;
        if (at != nullptr && at->type != manifest_type::directory) {
            why = "a path through a file";
            return nullptr;
        }
        // Links are already replaced by their targets in done, so ".." leaves the real directory,
        // as in the kernel. With a link a/l to "../b", done is "a" when the target is pushed; ".."
        // empties it and "b" is then looked up at the top.
        if (c == "..") {
            if (done.empty()) {
                why = "a link out of setup/";
                return nullptr;
            }
            done.pop_back();
            at = done.empty() ? nullptr : find_entry(m, join_components(done));
            continue;
        }
        done.push_back(c);
        at = find_entry(m, join_components(done));
        if (at == nullptr) {
            why = hops == 0 ? "missing" : "a link to nothing in the package";
            return nullptr;
        }
        if (at->type != manifest_type::link)
            continue;
        // Counts every link followed, not only repeated ones, so a long chain without a loop ends
        // here too.
        if (++hops > link_hops_cap) {
            why = "a loop of links";
            return nullptr;
        }
        // A relative target starts from the directory holding the link, so the link's own name has
        // to go first.
        done.pop_back();
        std::string target = at->target;
        if (!target.empty() && target[0] == '/') {
            // Only the camera's own path to setup/ stays inside it.
            if (target.compare(0, camera_staging_prefix.size(), camera_staging_prefix) != 0) {
                why = "a link out of setup/";
                return nullptr;
            }
            target.erase(0, camera_staging_prefix.size());
            done.clear();
        }
        // at still points to the link; left so, the next component would be refused as a path
        // through a file.
        at = done.empty() ? nullptr : find_entry(m, join_components(done));
        push_components(target);
    }
    if (at == nullptr)
        why = "setup/ itself";
    return at;
}

} // namespace

std::string script_fault(const manifest &m, const std::string &name)
{
    std::string why;
    // The entry returned is a file or a directory, since links are followed to their end. When it
    // is null, why already holds the reason. For a file the owner's execute bit decides: a listed
    // mode of 0644 gives "cannot run (mode 0644)".
    const manifest_entry *e = resolve_listed(m, name, why);
    if (e != nullptr && e->type == manifest_type::directory)
        why = "a directory";
    else if (e != nullptr && (e->mode & S_IXUSR) == 0)
        why = "mode " + mode_octal(e->mode);
    else if (e != nullptr)
        return {};
    return "cannot run (" + why + "): the package cannot install";
}

std::string who_else_can_write(const struct stat &status)
{
    // A link's own permission bits do not control access, and they usually read as 0777, which
    // would be reported for every link.
    if (S_ISLNK(status.st_mode))
        return {};
    const std::string mode = "mode " + mode_octal(status.st_mode);
    // The wider permission is reported first and alone: 0777 gives the message about others, 0775
    // the one about the group.
    if ((status.st_mode & S_IWOTH) != 0)
        return mode + ": others can write it";
    if ((status.st_mode & S_IWGRP) == 0)
        return {};
    // Any group: a process that is not root may hold group 0.
    if (status.st_gid == 0)
        return mode + " and group 0: its group can write it";
    return mode + " and group " + std::to_string(status.st_gid) +
           ": a group other than root's can write it";
}

void check_binding_against(const manifest_binding &found, const manifest_binding &camera,
                           const std::string &name, fault_list &faults)
{
    // A camera without a model accepts any package here, even one that names a model. The model
    // and the security version are checked independently, so a package can get a fault for each.
    // The package key is not compared here.
    const std::string &model = camera.compatible;
    if (!model.empty() && found.compatible.empty())
        faults.push_back({name, "names no camera model; this camera is " + model});
    else if (!model.empty() && found.compatible != model)
        faults.push_back({name, "for camera model " + display_path(found.compatible) +
                                    ", this camera is " + model});
    if (!camera.has_security_version)
        return;
    // The camera's version is a lower bound that is itself accepted: with 5 on the camera, 5 and 6
    // pass and 4 is a fault.
    const std::string floor =
        "this camera takes " + std::to_string(camera.security_version) + " or higher";
    if (!found.has_security_version)
        faults.push_back({name, "names no security version; " + floor});
    else if (found.security_version < camera.security_version)
        faults.push_back(
            {name, "security version " + std::to_string(found.security_version) + ", " + floor});
}
