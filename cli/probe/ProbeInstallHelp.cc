// The help texts of the installation commands.

#include <iostream>

#include "cli/probe/ProbeInstall.h"

namespace veltor::cli::probe {

void Cmd_CrProbe::PrintHelp() {
  std::cout << FormatHelpText(R"(
Usage
-----
  create probe

Description
-----------
  Creates a new probe certificate key/pair in the share directory (<prefix>/share/veltor-probe). Two
  questions are asked:

    PROBE ID       probe followed by letters, digits or underscores (probe93, probeEAST)
    Description    free text stored in the certificate

  The public certificate is <id>.cert, the private key <id>.cert_secret. When this server carries the
  domain's geo node, the matching colocated geo certificate (probe replaced by geo) is written too. An
  existing probe of the same name is overwritten.

Example
-------
  create probe                   create a new probe certificate key/pair 

See also
--------
  install probe, create node, install context
)") << std::flush;
}

void Cmd_CrNode::PrintHelp() {
  std::cout << FormatHelpText(R"(
Usage
-----
  create node

Description
-----------
  Creates a certificate key/pair for any domain node. No prefix is required on the node id (letters,
  digits and underscores). Geo ids (geo...) go to the geo share directory when it exists, every other id
  to the probe share directory. Send the public certificate to the hub administrator, who authorizes
  the node.

Example
-------
  create node                   create a new node certificate key/pair 

See also
--------
  create probe, install domain, install probe
)") << std::flush;
}

void Cmd_InstDomain::PrintHelp() {
  std::cout << FormatHelpText(R"(
Usage
-----
  install remote-domain domain-certificate-file

Description
-----------
  Every probe needs the domain certificate (usually named domain0.cert) to authorize and connect to a
  domain; the certificate carries the domain's endpoint information. The command lays out the domain's
  probe tree from the shared template and copies the certificate into it. Where the geo component is
  installed, the same certificate is also written into the geo domain tree. Running domain processes are
  stopped first, after confirmation. Restart the domain with *start domain* afterwards.

Example
-------
  install domain /tmp/domain0.cert

See also
--------
  install probe, install context
)") << std::flush;
}

void Cmd_InstProbe::PrintHelp() {
  std::cout << FormatHelpText(R"(
Usage
-----
  install probe  <path-to-probe-certificate-key-pair>

Description
-----------
  Every probe needs a certificate pair before it may join a domain. The command copies the pair into the
  connected domain's tree and makes the probe's directories. When the probe has a colocated geo node (its
  id with probe replaced by geo), the geo certificate pair, directories and geo server configuration are
  installed too. Reinstalling a probe overwrites its certificate and its geo certificate.

Example
-------
  install probe /tmp/probeWEST192.cert       Install  the probeWEST192 certificate 

See also
--------
  create probe, install domain, list domains
)") << std::flush;
}

void Cmd_InstContext::PrintHelp() {
  std::cout << FormatHelpText(R"(
Usage
-----
  install context <probe-ID>  <context-Name> 

Description
-----------
  Used when a new probe is deployed in a domain, after its certificate and key files are installed, to
  create the default context: the engine configuration from the template, the context's data, log and
  configuration directories, and the packet store's pass phrase file. Without a pass phrase set for the
  node (//Node/ContextRingPass), each context gets a random one of its own.

Example
-------
  install context probeWEST183 default

See also
--------
  install probe
)") << std::flush;
}

void Cmd_UninstProbe::PrintHelp() {
  std::cout << FormatHelpText(R"(
Usage
-----
  uninstall probe  <domain> <probe-ID>

Description
-----------
  Used when a probe is removed from a domain: its certificate, key, configuration, data and log
  directories are removed, and the node loses the identity it needs to join the domain. The probe may
  hold only its default context, with no packets stored. A matching colocated geo installed under
  etc/veltor-geo is removed too; a different geo on the server is left untouched. The domain processes
  are stopped before the removal.

Example
-------
  uninstall probe domain0 probeWEST93

See also
--------
  create probe, install probe
)") << std::flush;
}

}  // namespace veltor::cli::probe
