/*
 * Turns tables of command names and factories into live handlers: tables are joined in order, then
 * each usable factory is called with the session state and its handler added there.
 */
#include "cli/CommandRegistry.h"

#include "cli/ContextCommands.h"
#include "cli/NodeCommands.h"

namespace veltor::cli {

const std::vector<CommandSlot>& ContextCommandSlots() {
  static const std::vector<CommandSlot> slots = {
      {"Cmd_ConnCtx", MakeCommand<Cmd_ConnCtx>},         {"Cmd_CtxInfo", MakeCommand<Cmd_CtxInfo>},
      {"Cmd_CtxCreate", MakeCommand<Cmd_CtxCreate>},     {"Cmd_CtxDelete", MakeCommand<Cmd_CtxDelete>},
      {"Cmd_CtxConfig", MakeCommand<Cmd_CtxConfig>},     {"Cmd_CtxStart", MakeCommand<Cmd_CtxStart>},
      {"Cmd_CtxStop", MakeCommand<Cmd_CtxStop>},         {"Cmd_CtxSetConfig", MakeCommand<Cmd_CtxSetConfig>},
  };
  return slots;
}

// Order and duplicates are kept, so the first slot of the first non-empty part lands at index 0,
// which RegisterSlots treats specially.
std::vector<CommandSlot> JoinSlots(std::initializer_list<std::vector<CommandSlot>> parts) {
  std::vector<CommandSlot> slots;
  for (const std::vector<CommandSlot>& part : parts) slots.insert(slots.end(), part.begin(), part.end());
  return slots;
}

void RegisterSlots(Cmd_State& state, const std::vector<CommandSlot>& slots,
                   std::vector<std::unique_ptr<CHandlerBase>>& owned) {
  for (size_t i = 0; i < slots.size(); ++i) {
    // With an empty home slot 0 is left out: three slots with factories give two handlers.
    if (!slots[i].make || (i == 0 && state.home.empty())) continue;
    owned.push_back(slots[i].make(&state));
    // The state gets a bare pointer; `owned` keeps the handler alive, and its growth does not move
    // the object.
    state.AddHandler(owned.back().get());
  }
}

}  // namespace veltor::cli
