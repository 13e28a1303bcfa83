/*
 * Answers a graph request by taking the edge stores of the window one at a time: copy the store,
 * open the copy, test its own window, then append a graph with the subject's vertices. The subject
 * is turned into a key first, because the key is part of the text the stores are searched by.
 * CEdgeStoreCopy owns the scratch directory and the retries, so the query code sees either an open
 * database or an exception. After the run, reduce_to joins this instance's graphs to the reply.
 */
#include "hub/queries/EdgeGraph.h"

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "common/KeyTexts.h"
#include "common/ProcUtils.h"
#include "common/ScopedTimeLog.h"
#include "common/VeltLogger.h"
#include "hub/stores/EdgeDB.h"
#include "idl/PBufUtils.h"

namespace fs = std::filesystem;

namespace {

// A copy of an edge store in a scratch directory of its own, removed with the object. The flush daemon
// opens the store for every engine flush, and an open rewrites it (a new table from the log, a new manifest,
// the old files removed), so a copy can lose a file or fail to open: it is taken again after a pause that
// grows, for a bounded time in all.
class CEdgeStoreCopy {
 public:
  // Looked at only between attempts: a copy in progress is not cut short.
  static constexpr std::chrono::milliseconds kPatience{5000};

  explicit CEdgeStoreCopy(const std::string& store) {
    std::string pattern = (fs::temp_directory_path() / "veltor-edges-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    m_scratch = pattern;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    std::chrono::milliseconds pause{2};
    for (int attempt = 1;; ++attempt) {
      try {
        const fs::path copy = fs::path(m_scratch) / "e.ldb";
        // Clears what a failed attempt left, so files of two states of the store never mix in one
        // copy.
        fs::remove_all(copy);
        fs::create_directory(copy);
        for (const fs::directory_entry& e : fs::directory_iterator(store)) {
          // The lock file is the owner's; the copy gets its own when opened.
          if (e.path().filename() == "LOCK" || !e.is_regular_file()) continue;
          fs::copy_file(e.path(), copy / e.path().filename());
        }
        // Opening is part of the attempt: a set of files that does not form a database throws here
        // and is copied again.
        m_db = std::make_unique<CEdgeDB>(copy.string());
        return;
      } catch (const std::exception& e) {
        // Gives up when the next pause would end past the deadline. The directory is removed by
        // hand because a constructor that throws gets no destructor call.
        if (std::chrono::steady_clock::now() + pause > deadline) {
          Remove();
          throw std::runtime_error("edge store " + store + " not copied in " + std::to_string(attempt) +
                                   " attempts over " + std::to_string(kPatience.count() / 1000) +
                                   " s: " + e.what());
        }
        VELTLOG(DEBUG) << "[QEDGE] copy of " << store << " taken again: " << e.what();
      }
      std::this_thread::sleep_for(pause);
      // The pauses run 2, 4, 8 and so on up to 128 ms, then stay at 200 ms.
      pause = std::min(pause * 2, std::chrono::milliseconds(200));
    }
  }
  ~CEdgeStoreCopy() {
    // The database must close before its files are deleted; left to itself, the member would be
    // destroyed only after this body.
    m_db.reset();
    Remove();
  }
  CEdgeStoreCopy(const CEdgeStoreCopy&) = delete;
  CEdgeStoreCopy& operator=(const CEdgeStoreCopy&) = delete;
  const CEdgeDB& db() const { return *m_db; }

 private:
  // Runs in the destructor and on the failure path, so it reports through the error code and the
  // log and does not throw.
  void Remove() noexcept {
    std::error_code ec;
    fs::remove_all(m_scratch, ec);
    if (ec) VELTLOG(WARN) << "[QEDGE] scratch copy " << m_scratch << " not removed: " << ec.message();
  }
  std::string m_scratch;
  std::unique_ptr<CEdgeDB> m_db;
};

}  // namespace

// m_req refers into the request message, which must therefore outlive the query.
CEdgeGraph::CEdgeGraph(const VRP::Message& request, const std::string& configFile, int32_t instance,
                       int32_t instances)
    : CQueryBase(request, configFile, instance, instances), m_req(request.graph_request()) {}

void CEdgeGraph::operator()() {
  CScopedTimeLog timer("Thr-Task - CEdgeGraph");
  const CVeltTimeWindow window = CPBufUtils::ToTimewin(m_req.time_interval());
  const std::string& group = m_req.counter_group();
  if (!m_req.has_time_interval()) throw std::domain_error("a time interval is required");
  IID iid;
  if (!MiscUtils::ParseGUIDString(group, iid)) throw std::invalid_argument("Invalid GUID format: " + group);
  const std::string key = m_req.subject_key().has_label() ? KeyForLabel(group, m_req.subject_key().label())
                                                          : KeyOf(group, m_req.subject_key());

  msgResponse.set_command(VRP::Message::GRAPH_RESPONSE);
  VRP::GraphResponse* out = msgResponse.mutable_graph_response();
  out->set_counter_group(group);
  out->mutable_subject_key()->set_key(key);
  ResolveKey(group, *out->mutable_subject_key());

  const std::string subject = group + "/" + key;
  try {
    // The stores are found under the one fixed edge group; the group asked for appears only in the
    // subject text.
    for (const auto& [slice, dir] : DBFilesForInterval(window, kEdgeGroupGuid)) {
      std::vector<std::string> stores;
      // A directory that cannot be listed is an error, so that it is not mistaken for one without
      // edges.
      if (!veltor::utils::proc::L_files_in_directory_log(dir, "e.*ldb", 0, [&](const std::string& path) {
            stores.push_back(path);
            return true;
          }))
        throw std::runtime_error("cannot list " + dir);
      // Puts the graphs of a directory in the text order of their paths, whatever order the
      // listing gave.
      std::sort(stores.begin(), stores.end());
      for (const std::string& path : stores) {
        // Tested on the path alone, before the cost of a copy.
        if (!PathMatchesProbe(*pProbeFilter, path)) continue;
        // Lives for one round of the loop, so the scratch directory is gone before the next store
        // is copied.
        const CEdgeStoreCopy copy(path);
        if (!copy.db().Overlaps(window)) continue;
        // Added before the lookup, so a store that meets the window yields a graph even if no
        // vertex group follows.
        VRP::EdgeGraphT* graph = out->add_graphs();
        CPBufUtils::SetTimeInterval(graph->mutable_time_interval(), copy.db().TimeWindow());
        copy.db().edges_for(subject, m_req.vertex_group(),
                            [&](const std::string& name, const std::vector<std::string>& vertices) {
                              VRP::VertexGroupT* vg = graph->add_vertex_groups();
                              vg->set_vertex_group(name);
                              for (const std::string& v : vertices) vg->add_vertices()->set_key(v);
                              ResolveVertexLabels(*vg);
                            });
      }
    }
  } catch (const std::exception& e) {
    VELTLOG(ERROR) << "[QEDGE]" << "DB Error querying EDGEEDGES :  " << e.what();
    throw std::domain_error(std::string("DB Error querying EDGEEDGES : ") + e.what());
  }
}

void CEdgeGraph::ResolveVertexLabels(VRP::VertexGroupT& group) {
  LabelMap labels;
  // The keys are gathered first so that one lookup serves the whole group; the second loop writes
  // the results back.
  for (const VRP::KeyT& v : group.vertices()) labels.emplace(v.key(), "");
  ResolveKeyLabels(group.vertex_group(), labels);
  for (VRP::KeyT& v : *group.mutable_vertices()) SetReadableLabel(v, labels);
}

void CEdgeGraph::reduce_to(VRP::Message& reply) {
  // A reply without graphs is replaced whole, which also brings in the command, group and subject
  // key. Later instances add only their graphs.
  if (reply.graph_response().graphs_size() == 0) {
    reply.CopyFrom(msgResponse);
    return;
  }
  for (const VRP::EdgeGraphT& graph : msgResponse.graph_response().graphs())
    *reply.mutable_graph_response()->add_graphs() = graph;
}
