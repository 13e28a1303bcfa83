/*
 * Runs the hub console's commands that admit a hub, list hubs, probes and domains, and announce a
 * refreshed feed. Each execute parses its line with RE2, falls back on or requires the connected
 * domain held in the shared Cmd_State, and reports problems on stderr. Admission copies a
 * certificate into the domain's client_certs directory, and the listings read certificate
 * directories through helpers shared with other node types. The feed command works differently: it
 * reads the feed directory on disk, builds one request and sends it to each subscribed node over
 * the console's connection.
 */
#include "cli/hub/HubListings.h"

#include <cctype>
#include <iostream>
#include <vector>

#include "cli/CertListing.h"
#include "cli/DomainTrees.h"
#include "cli/NodeInstall.h"
#include "common/ConfigUtils.h"
#include "common/FileUtils.h"
#include "common/ProcUtils.h"
#include "common/ResourcePerms.h"
#include "idl/VrpFraming.h"

namespace veltor::cli::hub {

namespace proc = veltor::utils::proc;
namespace config = veltor::utils::config;

namespace {

// A domain named on the line wins over the connected one: "list hubs domain1" gives domain1, while
// plain "list hubs" leaves the capture empty and gives state->domain. The result is empty when
// neither exists, so callers must test it before building a path from it.
std::string DomainOfLine(const char* line, const char* argument, const Cmd_State* state) {
  std::string domain;
  RE2::PartialMatch(line, argument, &domain);
  return domain.empty() ? state->domain : domain;
}

}  // namespace

// ---- authorize hub ----

bool Cmd_AuthHub::execute(const char* line) {
  // The path ends at the first blank, and whatever follows it on the line is ignored. With no
  // argument the pattern does not match and path stays empty, which the second check below
  // reports.
  std::string path;
  RE2::PartialMatch(line, R"(\s*authorize\s+hub\s+(\S+))", &path);
  if (state->domain.empty()) {
    std::cerr << "Error : You need to be connected to domain first. Try 'connect domain domain0' " << std::endl;
    return false;
  }
  if (path.empty()) {
    std::cerr << "Error : missing hub certificate. Usage example : authorize hub path-to-hub-certificate " << std::endl;
    return false;
  }
  if (!MiscUtils::ValidFile(path)) {
    std::cerr << "Error : Invalid hub certificate file " << path << std::endl;
    return false;
  }
  // A certificate that is not a hub's is refused with its own lines and does not stop an inline list; a
  // copy that could not be written does.
  AuthorizeHub(state->domain, path);
  return !copy_failed;
}

// Returns false both for a refused certificate and for a failed copy; copy_failed tells the two
// apart, and execute reads it right after the call. It is cleared first so that a failure from an
// earlier call on the same handler does not leak into this result.
bool Cmd_AuthHub::AuthorizeHub(const std::string& domain, const std::string& certFile) {
  copy_failed = false;
  std::string id;
  {
    const CertFile cert(certFile);
    if (!cert.Loaded()) {
      std::cerr << "Error : Invalid hub  certificate file " << certFile << std::endl;
      return false;
    }
    // The missing entry is tested before the assignment below, because a std::string must not be
    // built from a null pointer. The id is kept in a string declared outside this block, so it
    // outlives the certificate object.
    if (!cert.Meta("node-id")) {
      std::cerr << kRed << "Error : Invalid hub certificate file. Unable to file meta node-id" << certFile << std::endl
                << "Did you enter a domain/probe certificate by mistake?   " << certFile << std::endl
                << kReset;
      return false;
    }
    id = cert.Meta("node-id");
  }
  // The id names the allowed-client file, so it must be one plain name.
  if (!IsNodeId(id)) {
    std::cerr << kRed << "Error : Invalid hub certificate file " << certFile << ": node-id \"" << id
              << "\" is not a plain node name (letters, digits, _)" << std::endl
              << kReset;
    return false;
  }
  std::cout << "Installing hub id " << id << std::endl;
  // For domain0 this is etc/veltor-hub/domain0/domain.xml below the prefix. The file supplies the
  // directory for the copy and is also consulted for the owner, so the domain must already be
  // installed here.
  const std::string cfg = proc::MkPath({state->prefix, "etc/veltor-hub", domain, "domain.xml"});
  // As root the copy goes only into the domain's own trees, whatever its file names.
  const DomainTrees trees = DomainTreesOf(state->prefix, "veltor-hub", domain);
  const std::vector<std::string> inside = RootConfinement(trees);
  // The same confinement list is used for reading ConfigRoot, for the copy and for the change of
  // owner. Keep the three calls on one list, or a path accepted by one step could be judged
  // differently by the next.
  const std::string configRoot = RootAdmittedSetting(cfg, "//Node/ConfigRoot", inside);
  if (!MiscUtils::ValidFile(certFile)) {
    std::cout << "Error : Missing hub certificate file " << id << ".cert" << std::endl;
    return false;
  }
  // The name comes from the certificate's node-id and not from the source file: a file new.cert
  // with node-id hub2 becomes client_certs/hub2.cert. Authorizing the same id again therefore
  // addresses the same target.
  const std::string target = proc::MkPath({configRoot, "client_certs", id + ".cert"});
  std::string why;
  if (!CopyPublicFile(certFile, target, why, inside)) {
    std::cerr << "Error : cannot write the allowed-client copy: " << why << std::endl;
    copy_failed = true;
    return false;
  }
  std::cout << Pad("Added client cert", 32) << target << std::endl;
  // Ownership is changed only when running as root. A failed hand-over is printed but leaves the
  // result true and copy_failed false, so an inline list goes on.
  if (CResourcePerms::Root()) {
    config::GetString(cfg, "//Node/User");  // still required, though the tree's owner is taken
    const std::string user = InstalledOwner(trees, cfg);
    std::cout << "Transferring ownership of hub " << id << " to user " << user << std::endl;
    if (!HandOverToOwner(user, {{target, false}}, why, inside)) std::cerr << "Error : " << why << std::endl;
  }
  return true;
}

void Cmd_AuthHub::PrintHelp() {
  std::cout << FormatHelpText(R"(
Authorize a hub of another machine to join the domain

Usage
-----
  authorize hub <hub-certificate-file>    Authorize a new hub certificate to connect to this node.

Description
-----------
  Adds the hub's public certificate to the allowed clients of the connected domain, under the hub's node-id.
  The domain router admits the hub from then on, and hub0 answers it as authorized. Only the public
  certificate is needed: the secret key stays with the hub on its own machine.

Example
-------
  *authorize hub /usr/local/share/veltor-hub/hub2.cert*
      allows hub2, identified by hub2.cert, to connect to this domain

)");
}

// ---- list hubs ----

bool Cmd_LsHub::execute(const char* line) {
  const std::string domain = DomainOfLine(line, R"(\s*list\s*hubs\s*(\S+)*)", state);
  if (domain.empty()) {
    std::cerr << "Error:  You must connect to a domain or use 'list hubs domain0' " << std::endl;
    return false;
  }
  // The rule of 102 dashes is the sum of the heading's columns: 16 for the id, 32 for the
  // description, 44 for the public key and 10 for the word Authorized. The 16 passed to the
  // listing below is that same id width, so change them together.
  std::cout << std::endl << "Listing hubs in  " << domain << std::endl
            << "Hub-ID          Description                     Public Key                                  Authorized"
            << std::endl
            << std::string(102, '-') << std::endl;
  ListAuthorizedCerts(state, NodeCertDirectory(state, "veltor-hub", domain), R"(hub\w+.cert$)", "hub", 16,
                      "checkhubauth");
  std::cout << std::endl;
  return true;
}

void Cmd_LsHub::PrintHelp() {
  std::cout << FormatHelpText(R"(
List the hubs installed on this node and check their domain credentials

Usage
-----
  list hubs [domain]    List the hubs installed on this node and check their domain credentials

Description
-----------
  Prints one row per hub certificate of the domain on this node, with its id, description and public key,
  and asks hub0 of the connected domain whether that key is among the domain's allowed clients.

Example
-------
  list hubs         print hubs ID, description, public key, and authorization

See also
--------
  list  domains
)");
}

// ---- list probes ----

bool Cmd_LsProbe::execute(const char* line) {
  const std::string domain = DomainOfLine(line, R"(\s*list\s*probes\s*(\S+)*)", state);
  if (domain.empty()) {
    std::cerr << "Error:  You must connect to a domain or use 'list probes domain0' " << std::endl;
    return false;
  }
  std::cout << std::endl << "Listing authorized probes in  " << domain << std::endl
            << "Probe-ID            Description                     Public Key" << std::endl
            << std::string(92, '-') << std::endl;
  // This listing reads only the certificate directory and asks no node about authorization. The
  // pads of 20 and 32 match the heading above, which keeps the description and key under their
  // titles.
  EachNodeCert(NodeCertDirectory(state, "veltor-hub", domain), R"(probe\w+.cert$)", "probe",
               [](const NodeCertRow& row) {
                 std::cout << Pad(row.id, 20) << Pad(row.description, 32) << Pad(row.publicKey, 44) << std::endl;
               });
  std::cout << std::endl;
  return true;
}

// ---- list domains ----

bool Cmd_LsDomain::execute(const char* line) {
  RE2::PartialMatch(line, R"(\s*list\s*domains)");
  // Only the hub's own choices are made here: its configuration, tree name, headings, certificate
  // pattern and context file name. The shared listing does the work, and its result becomes the
  // command's.
  return ListConnectedDomains(state, state->hub_cfg, "veltor-hub",
                              {"Listing existing domains",
                               "Domain-ID           Description                     Hubs    Contexts  Public Key", 92,
                               R"(hub\w+.cert$)", "veltorHubConfig.xml"});
}

void Cmd_LsDomain::PrintHelp() {
  std::cout << FormatHelpText(R"(
Displays the domain certificate, number of hubs and contexts on this machine

Usage
-----
  list domains     Displays the domain certificate, number of hubs and contexts on this machine

Description
-----------
  Prints the domain certificate, which holds the server end points, and shows how many hubs and contexts
  are installed on this machine.

Example
-------
  list domains  			print domain cert and nodes 

See also
--------
  start domain, stop domain
)");
}

// ---- notify feed ----

bool Cmd_NotifyFeed::execute(const char* line) {
  if (state->domain.empty()) {
    std::cerr << "Error : You must connect to a domain first. Try 'connect domain <domain_name>'" << std::endl;
    return false;
  }
  std::string argument;
  RE2::PartialMatch(line, R"(notify\s+feed\s+(\S+))", &argument);
  // The feed tree is looked up under domain0 whatever the connected domain is called; the
  // connected domain is not part of this path.
  const std::string base =
      proc::MkPath({config::GetString(state->hub_cfg, "//ConfigDB/RootDir"), "domain0", "allcontexts", "feeds"});
  if (!MiscUtils::ValidDir(base)) {
    std::cerr << "Error:  Invalid feed base dir  " << base << std::endl;
    return false;
  }
  std::string guid;
  // The match may sit anywhere in the argument, so braces are optional:
  // {2F3CCCA3-38D4-4773-97AB-3ED732F82533} yields the 36 characters between them. Only hex digits
  // and hyphens reach the directory name, so the argument cannot add a slash or dots to the path.
  if (!RE2::PartialMatch(argument, R"(([[:xdigit:]]{8}-(?:[[:xdigit:]]{4}-){3}[[:xdigit:]]{12}))", &guid)) {
    std::cerr << "Error:  Invalid guid " << argument << " must be in {..} format" << std::endl;
    return false;
  }
  // The directory name is built in upper case, so a GUID typed in lower case finds the same feed
  // where file names are case-sensitive. The cast to unsigned char is needed because toupper is
  // undefined for negative char values.
  for (char& c : guid) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string feedName = "feed-" + guid;
  const std::string feedDir = proc::MkPath({base, feedName});
  if (!MiscUtils::ValidDir(feedDir)) {
    std::cerr << "Error:  Cant find feed dir " << feedDir << std::endl;
    return false;
  }

  // The request is filled once and reused for every node; only the destination changes in the
  // sending loop. Anything specific to one node must be set there.
  VRP::Message request;
  request.set_command(VRP::Message_Command_NODE_CONFIG_REQUEST);
  request.set_run_async(true);
  VRP::NodeConfigRequest* config = request.mutable_node_config_request();
  config->set_requester("hey, new intel feed is now downloaded and available");
  VRP::NodeConfigRequest_IntelFeed* feed = config->mutable_refreshed_feed();
  // The id is sent as typed, with its braces and letter case, whereas the directory and file names
  // use the extracted upper-case form.
  feed->set_feed_id(argument);
  // The configuration node serves names relative to its feeds directory: "feed-<GUID>/name" for a file of
  // the feed directory, "feed-<GUID>/sub/name" for one of its subdirectories.
  const std::string within = feedDir + "/";
  // Paths containing rules.xml and entries that are not valid files are left out. Since the prefix
  // ends in a slash, the remainder starts at the name: feed-X/sub/a.txt below the base leaves
  // sub/a.txt, which is sent as feed-X/sub/a.txt.
  proc::L_files_in_directory(feedDir, ".*", 1, [&](const std::string& path) {
    if (RE2::PartialMatch(path, "rules.xml") || !MiscUtils::ValidFile(path)) return true;
    if (path.compare(0, within.size(), within) != 0) return true;
    feed->add_files(proc::MkPath({feedName, path.substr(within.size())}));
    return true;
  });

  std::vector<std::string> nodes;
  // The subscribers are encoded in file names, not contents: usedby.probe3 gives probe3. The
  // second pattern is anchored at the end, so usedby.probe3.bak names no node and is skipped.
  proc::L_files_in_directory(feedDir, R"(usedby\.\w+)", 0, [&](const std::string& path) {
    std::string node;
    if (RE2::PartialMatch(path, R"(usedby\.(\w+)$)", &node)) nodes.push_back(node);
    return true;
  });
  // An empty list is only a warning: the loop below does nothing and the command still succeeds.
  if (nodes.empty()) std::cerr << "Warning: no usedby.* nodes in " << feedDir << " - nothing to notify" << std::endl;

  for (const std::string& node : nodes) {
    request.set_destination_node(node);
    try {
      // Nodes are served one after another, each waiting for its reply. An error reply is an
      // ordinary answer, printed with the node's message, and the connection stays in use.
      const VRP::Message reply = GetAsyncResponse(request);
      if (reply.command() == VRP::Message_Command_ERROR_RESPONSE)
        std::cout << "   X error sending feed nofication " << Pad(node, 20) << reply.error_response().error_message()
                  << std::endl;
      else
        std::cout << "   * send new feed notification to " << Pad(node, 20) << VRP::CommandName(reply.command())
                  << std::endl;
    } catch (const std::exception& e) {
      // Flushing stdout first keeps the earlier result lines ahead of this error when both streams
      // go to one terminal. The reconnect gives the remaining nodes a fresh connection after the
      // exception, so one unreachable node does not end the round; the command returns true even
      // then.
      std::cout << std::flush;
      std::cerr << "Error from  " << node << " msg=" << e.what() << std::endl;
      state->Reconnect();
    }
  }
  return true;
}

void Cmd_NotifyFeed::PrintHelp() {
  std::cout << FormatHelpText(R"(
Notify nodes listed in usedby.* for that feed that a new FEED is ready

Usage
-----
  notify feed feed-guid     Notify nodes listed in usedby.* for that feed that a new FEED is ready

Description
-----------
  Feeds are downloaded on the hub by the web process into the feed directory
  $PREFIX/var/lib/veltor-config/domain0/allcontexts/feeds/feed-guid. This command signals each node named
  by a usedby.<node> file in that directory (probes for intel feeds, geo0 for geo feeds) to pick up and
  compile the new data.

Example
-------
  *notify feed {2F3CCCA3-38D4-4773-97AB-3ED732F82533}*
      The feed identified by the GUID 2F3.. has been updated with new data

)");
}

}  // namespace veltor::cli::hub
