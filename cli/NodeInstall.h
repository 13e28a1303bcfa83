#pragma once
// What both shells' installation commands share: the id forms that may become path elements, certificate
// pairs (CZMQ text format) and their metadata, copies and writes that never go through a link planted at the
// target, literal template filling, and the hand-over of an installed tree to the domain owner.
//
// Ids taken from a certificate are path elements of trees written as root, so they are checked before any
// path is built from them.

#include <functional>
#include <string>
#include <utility>
#include <vector>

typedef struct _zcert_t zcert_t;

namespace veltor::cli {

// ---- Id forms (whole-text matches; an empty text is none of them) ----
bool IsNodeId(const std::string& id);    // one or more word characters
bool IsProbeId(const std::string& id);   // "probe" and at least one word character
bool IsHubId(const std::string& id);     // "hub" and at least one word character
bool IsGeoId(const std::string& id);     // "geo" and at least one word character
bool IsDomainId(const std::string& id);  // "domain" and at least one digit

// ---- Certificates ----
enum class CertMeta { kFound, kMissing, kUnloadable };
// One metadata entry of a certificate file: kUnloadable when the file does not load as a certificate,
// kMissing when it has no such entry (an entry with an empty value is kFound). `value` is set only on kFound.
CertMeta ReadCertMetaEntry(const std::string& certFile, const char* key, std::string& value);
// A new key pair with "node-id" and "node-description" (set in that order), saved as `publicPath` and
// `publicPath` + "_secret" (the secret file readable by its owner alone). False when the save failed.
bool WriteNodeCertPair(const std::string& publicPath, const std::string& nodeId, const std::string& description);
// `cert` saved as `publicPath` and its secret file by rename: either the new pair stands or, when anything
// failed, the old one (and nothing of the new). It is written in a new private directory beside the target
// first, so nothing planted in the target's directory is written through. errno tells why on false.
bool SaveCertPairInPlace(zcert_t* cert, const std::string& publicPath);
// The secret file that belongs to a public certificate file.
std::string SecretFileOf(const std::string& publicPath);

// ---- Files written into installed trees ----
// Each writes a temporary file beside the target and renames it over the target, so a reader never sees a
// part and an older file is replaced whole. A symbolic link or a non-regular file at the target is refused
// and left as it is. `error` gets a one-line reason ("<system text> : <path>") on false.
//
// `inside`, when not empty, holds the domain's trees (DomainTrees) a root command is confined to: the target
// must lie in one of them, and its directory is reached from that tree without following a link below it
// (OpenDirInside), so nothing the domain's account swaps into its tree leads the write elsewhere. The same
// holds for the directories and hand-overs below.
//
// The source's bytes unchanged; the new file is 0644 less the umask.
bool CopyPublicFile(const std::string& source, const std::string& target, std::string& error,
                    const std::vector<std::string>& inside = {});
// The source's bytes unchanged; the new file is 0600 from its creation, whatever the source's mode. A
// missing source is an error.
bool CopyPrivateFile(const std::string& source, const std::string& target, std::string& error,
                     const std::vector<std::string>& inside = {});
// `text` as the whole file, mode 0644 less the umask (or 0600 with `secret`).
bool WriteTextFile(const std::string& text, const std::string& target, bool secret, std::string& error,
                   const std::vector<std::string>& inside = {});

// ---- Templates ----
// An ordered placeholder table: each placeholder is an RE2 pattern (an upper-case word, or the owner
// placeholder "veltor.veltor" whose dot matches any one character); its value is inserted literally, so a
// backslash or "\1" in a path or user name stays as typed.
using PlaceholderTable = std::vector<std::pair<std::string, std::string>>;
// The text with every non-overlapping match of each placeholder replaced, in table order; nothing else changes.
std::string FillTemplate(const std::string& text, const PlaceholderTable& table);
// Whether any "VX<upper-case letters>" placeholder is left in the text.
bool HasPlaceholder(const std::string& text);

// ---- Secrets ----
// A pass phrase of `length` printable characters (letters, digits and a few marks, no blank and no line
// end) drawn from the system's random source; throws std::runtime_error when that cannot be read.
std::string RandomPassphrase(size_t length = 48);

// ---- The operator's answers and the trees' directories ----
// One whole line of standard input without its line end; "" at the end of input.
std::string ReadAnswerLine();
// One blank-delimited word of standard input, the rest of its line dropped; "" at the end of input.
std::string ReadAnswerWord();
// Each directory with its missing parents (0775 less the umask), in order; throws std::runtime_error naming
// the first that could not be made (or, with `inside`, that lies outside it or behind a link).
void MakeDirectories(const std::vector<std::string>& dirs, const std::vector<std::string>& inside = {});

// ---- Root's confinement to the domain's trees ----
struct DomainTrees;
// The trees a command's writes and hand-overs are confined to: the domain's own as root, none otherwise (a
// user's command changes only what that user may change anyway, so the paths stay as the files give them).
std::vector<std::string> RootConfinement(const DomainTrees& trees);
// The path setting at `xpath` of `file`: as root admitted inside `roots` (AdmittedSetting, PathRefused
// otherwise), else as the file gives it. The configuration reader's error when it is missing.
std::string RootAdmittedSetting(const std::string& file, const char* xpath, const std::vector<std::string>& roots);
// The account an installation names as the domain's owner and hands the trees to. As root the owner of the
// domain's configuration tree when that exists, else "veltor.veltor": an account named only in a file the
// account writes is not trusted for a chown. Without root the //Node/User of `domainFile` when that is a
// regular file, else "veltor.veltor".
std::string InstalledOwner(const DomainTrees& trees, const std::string& domainFile);

// `work` done in the domain's trees: as root, once the domain's configuration tree has an account
// (DomainRunAsOf, root's own record of it), in a child switched to that account (RunAsAccount), so that a
// link or a rename of the account's there reaches only what the account may itself, and what `work` makes is
// the account's from its creation; otherwise here. False with `error` the text `work` threw (or why the
// child could not run or switch).
bool InDomainTrees(const DomainTrees& trees, std::string& error, const std::function<void()>& work);

// The roots an installation command takes from a domain file, in the order it reads them: //Node/DomainRoot,
// //Node/ConfigRoot and //Logging/Logdir, as root admitted inside `trees`; with `withOwner` also //Node/User,
// which must be there, and `owner`, the account the trees go to (InstalledOwner).
struct DomainFileRoots {
  std::vector<std::string> inside;  // RootConfinement(trees)
  std::string domainRoot, configRoot, logDir, owner;
};
DomainFileRoots ReadDomainRoots(const std::string& domainFile, const DomainTrees& trees, bool withOwner);

// Runs the step that lays out a context tree: its result; false when it throws, after the refusal's own text
// for a path refused (PathRefused), else the error with the hint to set the prefix.
bool RunContextInstall(const std::function<bool()>& step);

// ---- Uninstalling a node ----
// A context's name from the text after "context" in its directory's name: "nf1" for "_nf1", "0" (the default
// context context0) as it is.
std::string ContextNameOfDir(const std::string& suffix);
// The refusal of an uninstall that found one context besides the default, naming it and the command to run.
void PrintDeleteContextFirst(const std::string& kind, const std::string& id, const std::string& context);

// ---- Hand-over to the domain owner ----
struct HandOverItem {
  std::string path;
  bool tree;  // a directory handed over with everything below it; else one file
};
// Only when the effective user is root: resolves `owner` ("user.group") and hands it each item in order;
// a symbolic link is never followed (CResourcePerms). Without root nothing is done and true returned. False
// when the owner does not resolve (`error` says why) or when a change failed; single failures are logged
// by CResourcePerms and do not stop the rest.
bool HandOverToOwner(const std::string& owner, const std::vector<HandOverItem>& items, std::string& error,
                     const std::vector<std::string>& inside = {});

}  // namespace veltor::cli
