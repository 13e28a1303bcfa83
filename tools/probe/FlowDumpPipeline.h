#pragma once
// The replay of veltor_nfdump: a window of the packet store through parse and meter, so that the flow-export
// plug-in of the working configuration decodes every stored export and prints its records; and the edits
// of the report directory's working copies that make it do so.

#include <string>
#include <utility>
#include <vector>

#include "common/VeltTimeWindow.h"

namespace veltor::packetpipe {

class CFlowDumpPipeline {
 public:
  CFlowDumpPipeline(const std::string& configFile, const CVeltTimeWindow& window);
  // One worker; returns when the pipeline has drained. Throws what the stages throw when built (settings
  // that cannot be loaded, a window no slice overlaps) and the text of a store read that failed on the way.
  void Run();

 private:
  std::string m_config;
  CVeltTimeWindow m_window;
};

// Sets the text of each named element of `section` (an element below the document's root, or the root
// itself when it has that name) in the XML file `path`, adding the section and any element it lacks, and
// saves the file with everything else as it was. Throws std::runtime_error when the file cannot be loaded or
// saved; nothing is written then.
void SetSectionElements(const std::string& path, const char* section,
                        const std::vector<std::pair<std::string, std::string>>& elements);

}  // namespace veltor::packetpipe
