/*
 * Reads script declarations out of the VeltorPlugin table in two stages. A constructor runs a
 * discovery callback that only checks the declaration, and throws std::invalid_argument if the
 * kind is not found. AttachSite later opens the same tables again and copies the values into
 * members, so those hold the script's data only after attaching. The declared group gets its table
 * name from the caller, while the flow tracker uses a fixed one.
 */
#include "lua/LuaDeclarations.h"

#include <stdexcept>

#include "common/KeyTexts.h"
#include "lua/LuaTable.h"

namespace {

// The type of field `name` of `table`, the stack left as it was.
int FieldType(const CLuaTable& table, const char* name) {
  lua_getfield(table.state(), table.position(), name);
  const int type = lua_type(table.state(), -1);
  lua_pop(table.state(), 1);
  return type;
}

// Tests the exact Lua type, so a number is refused even though Lua would readily convert it to
// text: `name = 42` throws.
void RequireString(const CLuaTable& table, const char* name) {
  if (FieldType(table, name) != LUA_TSTRING)
    throw std::invalid_argument(std::string("Expecting a string named [") + name + "]");
}

}  // namespace

CLuaSurrogateDeclaredGroup::CLuaSurrogateDeclaredGroup(const std::string& scriptPath, const std::string& searchPath,
                                                       const char* kind, const char* refusal)
    : CLuaSurrogateBase(scriptPath, searchPath, 0), m_kind(kind) {
  const bool found = Base_DiscoverCap(kind, [kind](lua_State* L) {
    CLuaTable plugin(L, "VeltorPlugin");
    CLuaTable sub = plugin.t_field(kind);
    CLuaTable control = sub.t_field("control");
    RequireString(control, "guid");
    // The parsed value is dropped; the call is there to make a malformed GUID fail during
    // discovery instead of at attach.
    MiscUtils::ParseGUIDString(control.s_field("guid"));
    RequireString(control, "name");
    RequireString(control, "description");
    return true;
  });
  if (!found) throw std::invalid_argument(refusal);
}

// Inside a destructor the virtual call stays at this class, so an override in a subclass would not
// run from here.
CLuaSurrogateDeclaredGroup::~CLuaSurrogateDeclaredGroup() { DetachSite(); }

bool CLuaSurrogateDeclaredGroup::AttachSite(void*) {
  return Base_AttachSite([this](lua_State* L) {
    CLuaTable plugin(L, "VeltorPlugin");
    CLuaTable sub = plugin.t_field(m_kind);
    CLuaTable control = sub.t_field("control");
    m_guid = MiscUtils::ParseGUIDString(control.s_field("guid"));
    m_groupName = control.s_field("name");
    m_groupDescription = control.s_field("description");
    return true;
  });
}

bool CLuaSurrogateDeclaredGroup::DetachSite() {
  Base_DetachSite();
  return true;
}

CLuaSurrogateFlowTracker::CLuaSurrogateFlowTracker(const std::string& scriptPath, const std::string& searchPath)
    : CLuaSurrogateBase(scriptPath, searchPath, 0) {
  // Asks only for the control table; its fields are not looked at until AttachSite.
  const bool found = Base_DiscoverCap("flowtracker", [](lua_State* L) {
    CLuaTable plugin(L, "VeltorPlugin");
    CLuaTable sub = plugin.t_field("flowtracker");
    CLuaTable control = sub.t_field("control");
    return true;
  });
  if (!found) throw std::invalid_argument("Not a FlowTracker LuaSurrogate");
}

CLuaSurrogateFlowTracker::~CLuaSurrogateFlowTracker() { DetachSite(); }

bool CLuaSurrogateFlowTracker::AttachSite(void*) {
  Base_AttachSite([this](lua_State* L) {
    CLuaTable plugin(L, "VeltorPlugin");
    CLuaTable sub = plugin.t_field("flowtracker");
    CLuaTable control = sub.t_field("control");
    m_trackerName = control.s_field("name");
    // The description, bucketsize and count are optional, and a field left out keeps the value its
    // member already had.
    if (control.has("description")) m_trackerDescription = control.s_field("description");
    if (control.has("bucketsize")) m_bucketSize = control.i_field("bucketsize");
    if (control.has("count")) m_count = control.i_field("count");
    return true;
  });
  return true;
}

bool CLuaSurrogateFlowTracker::DetachSite() {
  Base_DetachSite();
  return true;
}
