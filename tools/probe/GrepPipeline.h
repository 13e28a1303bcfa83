#pragma once
// The run of veltor_greptool: the packet store's window replayed through playback, IP reassembly, the
// stream search stage (pattern or MD5 mode) and the search output, into the output file. One run per
// object.

#include <cstdint>
#include <set>
#include <string>

#include "common/VeltTimeWindow.h"
#include "engine/pipeline/PipeTunables.h"

namespace veltor::packetpipe {

class CGrepPipeline : public CPipeTunables {
 public:
  // Pattern mode: the first find of `pattern` in each flow.
  CGrepPipeline(const std::string& configFile, const CVeltTimeWindow& window, const std::string& pattern,
                const std::string& outputPath);
  // MD5 mode: each HTTP body or raw direction whose digest (upper-case hex) is in `md5s`. An empty list
  // runs pattern mode with the empty pattern.
  CGrepPipeline(const std::string& configFile, const CVeltTimeWindow& window, const std::set<std::string>& md5s,
                const std::string& outputPath);

  // Replays the window; the output file is complete when Run returns. Throws what the stages throw when
  // built (ring settings, a window no slice overlaps, an output that cannot be opened), and the store read
  // or output write that failed on the way once the pipeline has drained.
  void Run();

  // Bytes searched in one direction after which its flow is no longer searched; 0: no cut.
  uint64_t m_flowCut = 0;

 private:
  std::string m_pattern;
  std::set<std::string> m_md5s;
  std::string m_output;
  CVeltTimeWindow m_window;
};

}  // namespace veltor::packetpipe
