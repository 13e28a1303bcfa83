#pragma once
// The flow template of the session queries, built from the request's filter fields in one fixed order (the
// session query and the session aggregation number their fields alike but for the either-interface field).
// A key field with neither key nor label, and a host pair of one entry or of an empty key, throw
// std::domain_error: a pair that names one host cannot be answered as asked.

#include <stdexcept>
#include <string>

#include "hub/stores/SessItem.h"
#include "hub/vrpd/SessionQueryBase.h"

template <class Request>
dbz::bumpz::CYSessItem BuildSessionTemplate(CSessionQueryBase& q, const Request& r) {
  dbz::bumpz::CYSessItem t;
  const char* hosts = CQueryBase::szHostsGUID;
  const char* apps = CQueryBase::szAppsGUID;
  if (r.has_source_ip()) t.ip_a = q.KeyOf(hosts, r.source_ip());
  if (r.has_source_port()) t.port_a = q.KeyOf(apps, r.source_port());
  if (r.has_dest_ip()) t.ip_z = q.KeyOf(hosts, r.dest_ip());
  if (r.has_dest_port()) t.port_z = q.KeyOf(apps, r.dest_port());
  if (r.has_protocol()) t.protocol = q.KeyOf(CSessionQueryBase::szProtocolsGUID, r.protocol());
  if (r.has_any_ip()) t.any_host = q.KeyOf(hosts, r.any_ip());
  if (r.has_any_port()) t.any_app = q.KeyOf(apps, r.any_port());
  if (r.ip_pair_size() == 1) throw std::domain_error("A host pair needs two keys");
  if (r.ip_pair_size() == 2) {
    const std::string first = q.KeyOf(hosts, r.ip_pair(0));
    const std::string second = q.KeyOf(hosts, r.ip_pair(1));
    if (first.empty() || second.empty() || first.find(',') != std::string::npos)
      throw std::domain_error("A host pair needs two keys: \"" + first + "," + second + "\"");
    t.host_pair = first + "," + second;
  }
  if (r.has_subnet_16()) t.host_prefix16 = r.subnet_16();
  if (r.has_subnet_24()) t.host_prefix24 = r.subnet_24();
  if (r.has_nf_routerid()) t.nf_routerid = q.KeyOf(CSessionQueryBase::szRoutersGUID, r.nf_routerid());
  if (r.has_nf_ifindex_in()) t.nf_ifindex_in = q.KeyOf(CSessionQueryBase::szInterfacesGUID, r.nf_ifindex_in());
  if (r.has_nf_ifindex_out()) t.nf_ifindex_out = q.KeyOf(CSessionQueryBase::szInterfacesGUID, r.nf_ifindex_out());
  if (r.has_intf_any()) t.any_intf = q.KeyOf(CSessionQueryBase::szInterfacesGUID, r.intf_any());
  if (r.has_flowtag()) t.tags = r.flowtag();
  return t;
}
