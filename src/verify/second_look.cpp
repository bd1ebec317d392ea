// The second look (decrypt/verification.hpp): as the decryption runs, what
// it meets is compared with what the first look accepted, name by name.
#include "base/output.hpp"

#include <cerrno>
#include <cstring>
#include <openssl/evp.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

#include "base/handles.hpp"
#include "base/walk.hpp"
#include "decrypt/verification.hpp"
#include "format/camera.hpp"
#include "manifest/manifest.hpp"
#include "manifest/tree.hpp"
#include "verify/accepted.hpp"

namespace {

constexpr const char not_accepted[] = "not a file the verification accepted, left as it is";
constexpr const char plain_differs[] = "its plaintext differs from the signed manifest";
constexpr const char decryption_failed[] = "its decryption failed";

void report_changed(accepted_package &accepted, const char *path, const std::string &what)
{
    accepted.changed_files++;
    to_stdout("Package changed after verification: %s: %s\n", path, what.c_str());
}

// Names an accepted entry, once.
void report(accepted_package &accepted, looked_entry &entry, const char *path,
            const std::string &what)
{
    if (entry.state == look::reported)
        return;
    entry.state = look::reported;
    report_changed(accepted, path, what);
}

std::string not_accepted_as(const char *type)
{
    return std::string(type) + " the verification did not accept, left as it is";
}

// What an accepted file's plaintext must be: a file left plaintext as it
// was verified, any other as decrypted.
struct plaintext {
    std::uint64_t length;
    const sha256_digest *digest;
};

plaintext plaintext_of(const manifest_entry &e)
{
    return {e.size, is_decrypted_path(e.path) ? &e.plain : &e.sealed};
}

// The accepted file the decryption opens as path, with its plaintext; null
// when the verification accepted none of that name.
looked_entry *accepted_file(accepted_package &accepted, const char *path, plaintext &plain)
{
    if (std::strcmp(path, flash_image_path) == 0) {
        plain = {accepted.m.image.plain_size, &accepted.m.image.plain};
        return accepted.m.image.present ? &accepted.image : nullptr;
    }
    const std::size_t top = std::strlen(staging_dir);
    if (std::strncmp(path, staging_dir, top) != 0 || path[top] != '/')
        return nullptr;
    const std::string_view rel(path + top + 1);
    if (rel == manifest_name) {
        plain = {accepted.manifest_length, &accepted.manifest_plain};
        return &accepted.manifest_file;
    }
    const manifest_entry *e = find_entry(accepted.m, rel);
    if (e == nullptr || e->type != manifest_type::file)
        return nullptr;
    plain = plaintext_of(*e);
    return &accepted.entry_of(*e);
}

// What differs between the entry met and the one accepted under its name
// (listed null: the manifest itself); empty when nothing does.
std::string difference(const walk_entry &w, const looked_entry &entry, const manifest_entry *listed)
{
    constexpr const char accepted_as[] = "the verification accepted";
    if (listed == nullptr) {
        if (w.kind != walk_kind::regular)
            return std::string(type_name(w.status.st_mode)) + ", " + accepted_as + " a file";
        return entry.same_file(w.status) ? std::string() : std::string(not_accepted);
    }
    std::string what = type_difference(w.status.st_mode, *listed, accepted_as);
    if (!what.empty())
        return what;
    if (listed->type == manifest_type::file && !entry.same_file(w.status))
        return not_accepted;
    std::string target;
    if (listed->type == manifest_type::link && read_link_target(w, target, what) != 0)
        return what;
    return attribute_difference(w.status.st_mode, target, *listed, accepted_as);
}

// A file left plaintext is hashed again whole, as the verification hashed
// it: the decryption never reads it.
void look_at_plain_file(accepted_package &accepted, const walk_entry &w,
                        const manifest_entry &listed, looked_entry &entry)
{
    struct stat status;
    walk_fault fault = walk_fault::cannot_open;
    const unique_fd fd(
        open_seen_inode(w.dir, w.name, w.status, walk_open::read_only, status, fault));
    sha256_digest digest;
    std::uint64_t length = 0;
    if (!fd.valid() || sha256_of_file(fd.get(), status, digest, length) != 0) {
        const int err = errno;
        report(accepted, entry, w.path.c_str(),
               fault == walk_fault::changed ? std::string(not_accepted)
                                            : std::string("cannot be read: ") + std::strerror(err));
        return;
    }
    const plaintext plain = plaintext_of(listed);
    if (length != plain.length || digest != *plain.digest)
        report(accepted, entry, w.path.c_str(), plain_differs);
    else
        entry.state = look::confirmed;
}

// Whether an accepted file of the same inode and plaintext was decrypted or
// read as accepted: a file of several names is decrypted under one of them.
// Only asked after the walk, of the few files it did not confirm.
bool twin_confirmed(const accepted_package &accepted, const looked_entry &entry,
                    const plaintext &plain)
{
    const auto twin = [&](const looked_entry &other, const plaintext &other_plain) {
        return other.state == look::confirmed && &other != &entry && other.dev == entry.dev &&
               other.ino == entry.ino && other_plain.length == plain.length &&
               *other_plain.digest == *plain.digest;
    };
    const manifest &m = accepted.m;
    if (twin(accepted.manifest_file, {accepted.manifest_length, &accepted.manifest_plain}) ||
        (m.image.present && twin(accepted.image, {m.image.plain_size, &m.image.plain})))
        return true;
    for (std::size_t i = 0; i < m.entries.size(); i++)
        if (m.entries[i].type == manifest_type::file &&
            twin(accepted.entries[i], plaintext_of(m.entries[i])))
            return true;
    return false;
}

// Whether the directory that holds path was walked into: what is below one
// that is missing or was named is not named again.
bool parent_entered(accepted_package &accepted, const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return true;
    const manifest_entry *parent = find_entry(accepted.m, std::string_view(path).substr(0, slash));
    return parent != nullptr && accepted.entry_of(*parent).state == look::entered;
}

// An accepted file after the decryption: never met, or met and not
// decrypted (or read) to its plaintext.
void look_back(accepted_package &accepted, looked_entry &entry, const std::string &path,
               const plaintext &plain)
{
    if (entry.state == look::unmet)
        report(accepted, entry, path.c_str(), "missing: the verification accepted a file");
    else if (entry.state == look::met && !twin_confirmed(accepted, entry, plain))
        report(accepted, entry, path.c_str(), decryption_failed);
}

// The flash image, when the decryption never met it: it is not a regular
// file, or it is a name of a staged file decrypted already.
void look_back_at_image(accepted_package &accepted)
{
    const manifest_image &image = accepted.m.image;
    looked_entry &entry = accepted.image;
    struct stat status;
    if (!image.present || entry.state != look::unmet)
        return;
    if (lstat(flash_image_path, &status) != 0) {
        const int err = errno;
        report(accepted, entry, flash_image_path,
               err == ENOENT ? "missing: the verification accepted a file" : decryption_failed);
    } else if (!S_ISREG(status.st_mode)) {
        report(accepted, entry, flash_image_path,
               std::string(type_name(status.st_mode)) + ", the verification accepted a file");
    } else if (!entry.same_file(status)) {
        report(accepted, entry, flash_image_path, not_accepted);
    } else if (!twin_confirmed(accepted, entry, {image.plain_size, &image.plain})) {
        report(accepted, entry, flash_image_path, decryption_failed);
    }
}

// Names whatever the verification accepted that the decryption did not
// find as accepted.
void look_back_at_package(accepted_package &accepted)
{
    const std::string top = std::string(staging_dir) + "/";
    look_back(accepted, accepted.manifest_file, top + manifest_name,
              {accepted.manifest_length, &accepted.manifest_plain});
    const std::vector<manifest_entry> &entries = accepted.m.entries;
    for (std::size_t i = 0; i < entries.size(); i++) {
        const manifest_entry &e = entries[i];
        looked_entry &entry = accepted.entries[i];
        if (entry.state == look::unmet && parent_entered(accepted, e.path))
            report(accepted, entry, (top + e.path).c_str(),
                   std::string("missing: the verification accepted ") + type_name(e.type));
        else if (entry.state == look::met && e.type == manifest_type::file)
            look_back(accepted, entry, top + e.path, plaintext_of(e));
    }
    if (accepted.image.state == look::unmet)
        look_back_at_image(accepted);
    else
        look_back(accepted, accepted.image, flash_image_path,
                  {accepted.m.image.plain_size, &accepted.m.image.plain});
}

} // namespace

walk_step recheck_entry(accepted_package *accepted, const walk_entry &w)
{
    if (accepted == nullptr)
        return walk_step::go_on;
    const char *path = w.path.c_str();
    const bool is_manifest = w.depth == 0 && w.rel == manifest_name;
    const manifest_entry *listed = is_manifest ? nullptr : find_entry(accepted->m, w.rel);
    if (!is_manifest && listed == nullptr) {
        report_changed(*accepted, path,
                       w.kind == walk_kind::regular ? std::string(not_accepted)
                                                    : not_accepted_as(type_name(w.status.st_mode)));
        return walk_step::skip_below;
    }
    // From here on, listed is null for the manifest alone.
    looked_entry &entry = listed == nullptr ? accepted->manifest_file : accepted->entry_of(*listed);
    const manifest_type type = listed == nullptr ? manifest_type::file : listed->type;
    const std::string what = difference(w, entry, listed);
    if (!what.empty())
        report(*accepted, entry, path, what);
    if (entry.state == look::reported)
        return walk_step::skip_below;
    if (entry.state == look::unmet)
        entry.state = type == manifest_type::directory ? look::entered
                      : type == manifest_type::link    ? look::confirmed
                                                       : look::met;
    if (listed != nullptr && type == manifest_type::file && !is_decrypted_path(w.rel))
        look_at_plain_file(*accepted, w, *listed, entry);
    return entry.state == look::reported ? walk_step::skip_below : walk_step::go_on;
}

void recheck_trouble(accepted_package *accepted, const walk_problem &p)
{
    // The top and a listing cut short leave accepted names unmet: named at
    // the end.
    if (accepted == nullptr || p.rel.empty() || p.fault == walk_fault::cannot_read)
        return;
    if (p.rel == manifest_name || find_entry(accepted->m, p.rel) != nullptr)
        return;
    report_changed(*accepted, p.path.c_str(), not_accepted_as("an entry"));
}

plain_recheck::plain_recheck(accepted_package *accepted)
    : accepted_(accepted), ctx_(accepted != nullptr ? EVP_MD_CTX_new() : nullptr)
{
}

int plain_recheck::start(const struct stat &status, const char *path)
{
    path_ = path;
    active_ = accepted_ != nullptr;
    if (!active_)
        return 0;
    plaintext plain{};
    file_ = accepted_file(*accepted_, path, plain);
    if (file_ == nullptr || !file_->same_file(status)) {
        if (file_ != nullptr)
            report(*accepted_, *file_, path, not_accepted);
        else
            report_changed(*accepted_, path, not_accepted);
        active_ = false;
        return -1;
    }
    if (file_->state == look::unmet)
        file_->state = look::met;
    expected_ = *plain.digest;
    left_ = plain.length;
    hashing_ = ctx_ != nullptr && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1;
    return 0;
}

void plain_recheck::add(const unsigned char *data, std::size_t length)
{
    const std::size_t counted = length < left_ ? length : static_cast<std::size_t>(left_);
    if (hashing_ && counted > 0)
        hashing_ = EVP_DigestUpdate(ctx_.get(), data, counted) == 1;
    left_ -= counted;
}

void plain_recheck::finish()
{
    if (!active_)
        return;
    sha256_digest digest;
    if (!hashing_ || left_ != 0 || EVP_DigestFinal_ex(ctx_.get(), digest.data(), nullptr) != 1 ||
        digest != expected_)
        report(*accepted_, *file_, path_, plain_differs);
    else if (file_->state == look::met)
        file_->state = look::confirmed;
    hashing_ = false;
}

void plain_recheck::whole_file(int fd, const struct stat &status)
{
    if (!active_)
        return;
    sha256_digest digest;
    std::uint64_t length = 0;
    if (sha256_of_file(fd, status, digest, length) != 0 || length != left_ || digest != expected_)
        report(*accepted_, *file_, path_, plain_differs);
    else if (file_->state == look::met)
        file_->state = look::confirmed;
    hashing_ = false;
}

int recheck_summary(accepted_package *accepted)
{
    if (accepted == nullptr)
        return 0;
    look_back_at_package(*accepted);
    const int changed = accepted->changed_files;
    if (changed > 0)
        to_stdout("Package refused: %d file%s changed between verification and decryption; no "
                  "hand-off\n",
                  changed, changed == 1 ? "" : "s");
    return changed;
}
