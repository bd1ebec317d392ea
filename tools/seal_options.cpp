// pkg-seal's command line: the options, their rules, and the usage text.
#include <cstdio>
#include <optional>
#include <string>
#include <unistd.h>

#include "base/output.hpp"
#include "seal_options.hpp"
#include "seal_status.hpp"
#include <getopt.h>

namespace {

void usage()
{
    // This text is a printf format: its one %s, under --key, takes PKG_SEAL_DEFAULT_KEY, so a
    // literal percent sign would have to be doubled. A new option needs a line here, a row in
    // long_options and a case in take_option; a limit on what it goes with belongs in
    // option_rules.
    to_stdout(
        "usage: pkg-seal [--key FILE] [--no-trailer] [--force] [--out DIR] [--flash IMAGE]\n"
        "                [{--sign KEY | --sign-out FILE} [--compatible NAME]\n"
        "                [--security-version N]] [STAGING_DIR]\n"
        "       pkg-seal --verify [--key FILE] [--no-trailer] [--flash IMAGE]\n"
        "                [--pubkey KEYS [--compatible NAME] [--security-version N]]\n"
        "                [STAGING_DIR]\n"
        "       pkg-seal --open DIR [--key FILE] [--no-trailer] [--flash IMAGE] [--pubkey KEYS]\n"
        "                [STAGING_DIR]\n"
        "       pkg-seal --sign-in FILE --signature SIG --pubkey KEYS [--key FILE] [--no-trailer]\n"
        "                [--flash IMAGE] [--compatible NAME] [--security-version N]\n"
        "                STAGING_DIR\n"
        "\n"
        "Seals an upgrade package for pkg-unpack, in place or, with --out, into a\n"
        "fresh copy: encrypts every regular file below STAGING_DIR except \"install\"\n"
        "and \"release-list\" at its top, and the flash IMAGE with the 8-byte image\n"
        "trailer appended. Hard links stay hard links, sealed once. Symbolic links\n"
        "and special files are left as they are. Permission bits are kept. Nothing\n"
        "is changed unless every file could be sealed. A package whose every file\n"
        "already decrypts cleanly under the key is refused as sealed already; one\n"
        "holding the .pkg-seal-* files of an interrupted run is refused too. After a\n"
        "run killed while it replaced files, the next run in place first undoes or\n"
        "finishes it, by the journal STAGING_DIR/.pkg-seal-journal.\n"
        "\n"
        "  --key FILE    key file: key=<64 hex digits>, iv=<32 hex digits>, # comments\n"
        "                (default %s)\n"
        "  --flash IMAGE the flash image\n"
        "  --no-trailer  no image trailer, for cameras with the package verifier\n"
        "  --out DIR     seal into DIR: DIR/setup, DIR/flash.bin; the package itself\n"
        "                is not changed\n"
        "  --force       seal even a package that looks sealed already\n"
        "  --verify      change nothing; name every file the camera would fail on, and\n"
        "                why, and a check or patch that cannot run; exit status 1 if\n"
        "                there is one\n"
        "  --open DIR    decrypt a copy of a sealed package into DIR: DIR/setup,\n"
        "                DIR/flash.bin without its trailer\n"
        "  --sign KEY    sign the sealed package: a manifest of every entry, signed\n"
        "                with the EC P-256 private KEY (a PEM file), sealed into\n"
        "                STAGING_DIR/.pkg-manifest; a mode that lets its group or\n"
        "                others write, and a check or patch that cannot run, are\n"
        "                refused. No pkcs11: URI: a key in a token or behind a signing\n"
        "                server signs through --sign-out and --sign-in\n"
        "  --sign-out FILE  as --sign, but instead of signing, write the bytes to sign\n"
        "                to FILE (never through a link), outside the package; sign them\n"
        "                elsewhere (DER ECDSA P-256 with SHA-256: openssl dgst -sha256\n"
        "                -sign), then --sign-in\n"
        "  --sign-in FILE  finish a --sign-out on the sealed package: check that SIG is\n"
        "                FILE's signature by a key of KEYS and that the package still\n"
        "                gives FILE's bytes, then write STAGING_DIR/.pkg-manifest and\n"
        "                print its binding; nothing is written unless both hold\n"
        "  --signature SIG  with --sign-in: the DER signature of FILE\n"
        "  --compatible NAME  with --sign or --sign-out: the camera model the package\n"
        "                is for, one word of printable ASCII; a camera built for another\n"
        "                refuses it. With --sign-in: FILE must bind to exactly these\n"
        "                options; with --verify: judge as a camera built so\n"
        "  --security-version N  with --sign or --sign-out: the package's security\n"
        "                version (0 to 4294967295); a camera that takes a higher one\n"
        "                refuses it. With --sign-in and --verify, as --compatible\n"
        "  --pubkey KEYS with --verify or --open: check the manifest's signature\n"
        "                against the public keys in the PEM file KEYS, and every\n"
        "                entry against the manifest (--verify: also print the binding,\n"
        "                and name modes, and owners when run as root, that a camera\n"
        "                refuses); with --sign-in, the public keys SIG is checked\n"
        "                against\n"
        "  --help        this text\n"
        "  --version     pkg-seal's version\n"
        "\n"
        "DIR of --out and --open must be missing or an empty directory; it is made\n"
        "anew, owned by whoever runs pkg-seal and writable by that user alone.\n"
        "\n"
        "Exit status: 0 done; 1 failed, nothing changed (--verify: a file would fail;\n"
        "--open: a file would fail, nothing made); 2 usage; 3 refused, the package\n"
        "looks sealed already. Stopped by SIGINT, SIGTERM or SIGHUP, it puts back what\n"
        "it changed, removes what it made, and dies by the signal.\n",
        PKG_SEAL_DEFAULT_KEY);
}

int usage_error(const std::string &mistake)
{
    // The mistake goes in as an argument, not as the format, since it may quote words of the
    // command line that hold a percent sign. Returning the status lets callers report and leave in
    // one statement.
    to_stderr("pkg-seal: %s; see pkg-seal --help\n", mistake.c_str());
    return status_usage;
}

// The command line as its rules look at it.
struct command_line {
    // References, not copies: parse builds the object in its call to broken_rule, and it must not
    // outlive the variables there.
    const settings &s;
    const std::string &mode_option; // --out, --verify, --open or --sign-in; empty for none
    // Null when neither option was given, which differs from an empty argument: that one is
    // refused by a rule below.
    const char *out;                // the argument of --out or --open
    bool has_staging;               // a STAGING_DIR was named
    // Whether a binding was asked for. The version has a flag beside it because 0 is a version one
    // may ask for, so the number cannot tell whether it was given; an empty model name counts as
    // not given.
    bool bound() const { return !s.binding.compatible.empty() || s.binding.has_security_version; }
};

// A combination of options that does not go: when broken holds, the usage
// error is message, with "{mode}" standing for the mode option given.
struct option_rule {
    bool (*broken)(const command_line &);
    const char *message;
};

// In the order they are looked at: the first broken one is said.
const option_rule option_rules[] = {
    {[](const command_line &c) { return !c.has_staging && c.s.flash == nullptr; },
     "nothing to work on: name a STAGING_DIR, --flash IMAGE, or both"},
    {[](const command_line &c) { return c.s.force && c.s.mode != run_mode::seal; },
     "--force goes with sealing only, not with {mode}"},
    // A manifest lives in the staging directory.
    {[](const command_line &c) { return c.s.sign_key != nullptr && c.s.mode != run_mode::seal; },
     "--sign goes with sealing only, not with {mode}"},
    {[](const command_line &c) { return c.s.sign_key != nullptr && !c.has_staging; },
     "--sign needs a STAGING_DIR: the manifest is written into it"},
    {[](const command_line &c) { return c.s.sign_key != nullptr && c.s.sign_out != nullptr; },
     "--sign and --sign-out do not go together"},
    {[](const command_line &c) { return c.s.sign_out != nullptr && c.s.mode != run_mode::seal; },
     "--sign-out goes with sealing only, not with {mode}"},
    {[](const command_line &c) { return c.s.sign_out != nullptr && !c.has_staging; },
     "--sign-out needs a STAGING_DIR: the manifest is made of it"},
    {[](const command_line &c) {
         // Refuses a binding in plain sealing and in --open. With "--security-version 3 pkg" the
         // version is set, both signing options are null and the mode is sealing, so every test
         // holds and the rule is broken.
         return c.bound() && c.s.sign_key == nullptr && c.s.sign_out == nullptr &&
                c.s.mode != run_mode::sign_in && c.s.mode != run_mode::verify;
     },
     "--compatible and --security-version go with --sign, --sign-out, --sign-in or --verify "
     "only"},
    {[](const command_line &c) {
         // The rule before this one lets --verify through; this one adds that keys must be named,
         // so "--verify --compatible cam pkg" stops here.
         return c.bound() && c.s.mode == run_mode::verify && c.s.pubkey == nullptr;
     },
     "--compatible and --security-version with --verify need --pubkey KEYS: the binding is "
     "read from the signed manifest"},
    {[](const command_line &c) {
         return c.s.signature != nullptr && c.s.mode != run_mode::sign_in;
     },
     "--signature goes with --sign-in only"},
    {[](const command_line &c) {
         // One of the two missing is enough to break the rule: "--sign-in f --signature s pkg"
         // still fails for want of --pubkey.
         return c.s.mode == run_mode::sign_in &&
                (c.s.signature == nullptr || c.s.pubkey == nullptr);
     },
     "--sign-in needs --signature SIG and --pubkey KEYS"},
    {[](const command_line &c) { return c.s.mode == run_mode::sign_in && !c.has_staging; },
     "--sign-in needs a STAGING_DIR: the manifest is written into it"},
    {[](const command_line &c) { return c.s.pubkey != nullptr && c.s.mode == run_mode::seal; },
     "--pubkey goes with --verify, --open or --sign-in only"},
    {[](const command_line &c) { return c.s.pubkey != nullptr && !c.has_staging; },
     "--pubkey needs a STAGING_DIR: the manifest is read from it"},
    {[](const command_line &c) { return c.out != nullptr && c.out[0] == '\0'; },
     "{mode} needs a directory name, not an empty one"},
    {[](const command_line &c) { return c.s.flash != nullptr && c.s.flash[0] == '\0'; },
     "--flash needs a file name, not an empty one"},
};

// The first rule the command line breaks, said as a usage error.
std::optional<int> broken_rule(const command_line &c)
{
    // One mistake is said per run, and the place in the table decides which: "--force --sign k
    // --verify pkg" breaks two rules and hears about --force.
    for (const option_rule &rule : option_rules) {
        if (!rule.broken(c))
            continue;
        std::string mistake = rule.message;
        // Six is the length of {mode}, and just the first one in a message is replaced: --force
        // with --verify gives "--force goes with sealing only, not with --verify". Rules with
        // {mode} test a mode or a directory that a mode option sets, so there is a name to put in.
        const std::size_t mode = mistake.find("{mode}");
        if (mode != std::string::npos)
            mistake.replace(mode, 6, c.mode_option);
        return usage_error(mistake);
    }
    return std::nullopt;
}

// With a null flag pointer getopt_long returns the letter in the last column, which take_option
// switches on. The letters are codes, not short options: parse lists h alone as one, so -k is
// unknown. getopt_long also takes unambiguous beginnings of names, so a new name can make an
// abbreviation ambiguous that worked before. The row of zeros ends the table and must stay last.
const option long_options[] = {{"key", required_argument, nullptr, 'k'},
                               {"flash", required_argument, nullptr, 'f'},
                               {"no-trailer", no_argument, nullptr, 'n'},
                               {"out", required_argument, nullptr, 'o'},
                               {"force", no_argument, nullptr, 'F'},
                               {"verify", no_argument, nullptr, 'v'},
                               {"open", required_argument, nullptr, 'O'},
                               {"help", no_argument, nullptr, 'h'},
                               {"version", no_argument, nullptr, 'V'},
                               {"sign", required_argument, nullptr, 'S'},
                               {"pubkey", required_argument, nullptr, 'P'},
                               {"compatible", required_argument, nullptr, 'C'},
                               {"security-version", required_argument, nullptr, 'N'},
                               {"sign-out", required_argument, nullptr, 'W'},
                               {"sign-in", required_argument, nullptr, 'R'},
                               {"signature", required_argument, nullptr, 'G'},
                               {nullptr, 0, nullptr, 0}};

// One option as getopt_long returned it, taken into s; out and this_mode
// for an option that names a mode. The status to exit with when the run
// ends here.
std::optional<int> take_option(int c, char *argv[], settings &s, const char *&out,
                               std::string &this_mode)
{
    switch (c) {
    case 'k':
        s.key_file = optarg;
        break;
    case 'f':
        // Points into argv rather than copying, so argv's strings must outlive s. The rules take
        // null for an option not given.
        s.flash = optarg;
        break;
    case 'n':
        s.trailer = false;
        break;
    case 'o':
        // Does not set s.mode, unlike --verify, --open and --sign-in: writing to another directory
        // is still sealing, so --force and --sign stay allowed with it. this_mode is what makes it
        // clash with those three.
        out = optarg;
        this_mode = "--out";
        break;
    case 'F':
        s.force = true;
        break;
    case 'v':
        s.mode = run_mode::verify;
        this_mode = "--verify";
        break;
    case 'O':
        s.mode = run_mode::open;
        out = optarg;
        this_mode = "--open";
        break;
    case 'S':
        s.sign_key = optarg;
        break;
    case 'P':
        s.pubkey = optarg;
        break;
    case 'W':
        s.sign_out = optarg;
        break;
    case 'R':
        s.mode = run_mode::sign_in;
        s.sign_in = optarg;
        this_mode = "--sign-in";
        break;
    case 'G':
        s.signature = optarg;
        break;
    case 'C':
        if (!manifest_compatible_ok(optarg))
            return usage_error("--compatible takes one word of printable ASCII without a "
                               "space, " +
                               std::to_string(manifest_compatible_cap) + " bytes at most");
        s.binding.compatible = optarg;
        break;
    case 'N':
        if (!manifest_parse_security_version(optarg, s.binding.security_version))
            return usage_error("--security-version takes a decimal number from 0 to "
                               "4294967295, without leading zeros");
        // Set after the number has passed its check, so a refused value does not count as a
        // version given.
        s.binding.has_security_version = true;
        break;
    case 'h':
        // Ends the parse at once: what follows on the command line is not read and the rules are
        // not applied, so --help works without a STAGING_DIR.
        usage();
        return status_done;
    case 'V':
        to_stdout("pkg-seal %s\n", PKG_SEAL_VERSION);
        return status_done;
    case ':':
        // The colon that opens ":h" in parse makes getopt_long return ':' for a missing argument
        // instead of '?'. optind is past the option by then, so the element before it is the
        // option itself.
        return usage_error(std::string(argv[optind - 1]) + " needs an argument");
    default:
        return usage_error(std::string("unknown option ") + argv[optind - 1]);
    }
    return std::nullopt;
}

} // namespace

std::string without_trailing_slashes(std::string path)
{
    // The limit of one character keeps the root: "pkg//" becomes "pkg", "///" becomes "/". An
    // empty path stays empty, because the size is tested before back() is called.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// Reads the options first, then counts the operands, then applies the rules, so the order of the
// options makes no difference to which combinations are allowed. A status returned means that the
// run ends here; s may then be partly filled. getopt's state is global, so two threads must not
// parse at once.
std::optional<int> parse(int argc, char *argv[], settings &s)
{
    std::string mode_option;
    const char *out = nullptr;
    // Keeps getopt_long from printing messages of its own; take_option words them through
    // usage_error.
    opterr = 0;
    // From the first argument on, whatever was parsed before (the tests
    // parse many command lines in one process).
    optind = 0;
    // By default glibc's getopt_long moves operands behind the options in argv as it goes, so "pkg
    // --force" works as "--force pkg" does, and optind ends at the first operand.
    for (int c; (c = getopt_long(argc, argv, ":h", long_options, nullptr)) != -1;) {
        std::string this_mode;
        if (const std::optional<int> ended = take_option(c, argv, s, out, this_mode))
            return ended;
        if (this_mode.empty())
            continue;
        // Repeating one mode is refused as well: --verify twice gives "--verify and --verify do
        // not go together".
        if (!mode_option.empty()) {
            std::string mistake = mode_option;
            mistake += " and ";
            mistake += this_mode;
            mistake += " do not go together";
            return usage_error(mistake);
        }
        mode_option = this_mode;
    }
    // With operands a and b, argc - optind is 2 and the message ends in "not 2 (a, b)"; listing
    // them shows up a stray word, such as half of a name split at an unquoted space.
    if (argc - optind > 1) {
        std::string given;
        for (int i = optind; i < argc; i++)
            given += std::string(i > optind ? ", " : "") + argv[i];
        return usage_error("one STAGING_DIR at most, not " + std::to_string(argc - optind) + " (" +
                           given + ")");
    }
    // Must come after the loop, since the rules need the whole command line, and before out is
    // used, since one of them refuses an empty directory name.
    if (const std::optional<int> broken = broken_rule({s, mode_option, out, optind < argc}))
        return broken;
    if (out != nullptr)
        s.out = without_trailing_slashes(out);
    // Without an operand staging is empty, which the first rule lets through when there is a
    // --flash IMAGE.
    s.staging = optind < argc ? without_trailing_slashes(argv[optind]) : "";
    return std::nullopt;
}
