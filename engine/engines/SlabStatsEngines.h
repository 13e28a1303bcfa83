#pragma once
// Gives the packet pipelines their local stats engines: every slab a CLocalStatsEngine named after it,
// whose new datagrams join that slab and whose broadcasts go to the pipeline's front-end queues, and the
// feedback stage a temporary engine per datagram. A processing engine calls it before it builds a pipeline.

namespace veltor::engines {

void RegisterSlabStatsEngines();

}  // namespace veltor::engines
