#include "engine/pluginhost/ParseContext.h"

#include "sdk/VeltorIds.h"

void CVeltorParseContextImpl::Reset(IVeltorDatagram* datagram) {
  m_datagram = datagram;
  m_set = 0;
  m_headerLength = 0;
}

long CVeltorParseContextImpl::QueryInterface(const IID&, void** out) {
  if (!out) return KOVA_E_POINTER;
  *out = static_cast<IVeltorParseContext*>(this);
  return KOVA_S_OK;
}

long CVeltorParseContextImpl::SetAPValue(int value) {
  m_apValue = value;
  m_set |= kAPValue;
  return KOVA_S_OK;
}

long CVeltorParseContextImpl::GetAPValue(int* value) {
  if (!value) return KOVA_E_POINTER;
  if (!(m_set & kAPValue)) return KOVA_E_FAIL;
  *value = m_apValue;
  return KOVA_S_OK;
}

long CVeltorParseContextImpl::SetAPValuePair(int first, int second) {
  m_apFirst = first;
  m_apSecond = second;
  m_set |= kAPPair;
  return KOVA_S_OK;
}

long CVeltorParseContextImpl::GetAPValuePair(int* first, int* second) {
  if (!first || !second) return KOVA_E_POINTER;
  if (!(m_set & kAPPair)) return KOVA_E_FAIL;
  *first = m_apFirst;
  *second = m_apSecond;
  return KOVA_S_OK;
}

long CVeltorParseContextImpl::SetNextProtocol(const IID& protocol) {
  m_nextProtocol = protocol;
  m_set |= kNextProtocol;
  return KOVA_S_OK;
}

long CVeltorParseContextImpl::GetNextProtocol(IID* protocol) {
  if (!protocol) return KOVA_E_POINTER;
  if (!(m_set & kNextProtocol)) return KOVA_E_FAIL;
  *protocol = m_nextProtocol;
  return KOVA_S_OK;
}

long CVeltorParseContextImpl::SetHeaderLength(int length) {
  m_headerLength = length;
  m_set |= kHeaderLength;
  return KOVA_S_OK;
}

long CVeltorParseContextImpl::GetHeaderLength(int* length) {
  if (!length) return KOVA_E_POINTER;
  if (!(m_set & kHeaderLength)) return KOVA_E_FAIL;
  *length = m_headerLength;
  return KOVA_S_OK;
}

long CVeltorParseContextImpl::SetTrailer(const IID&, unsigned int) { return KOVA_E_NOTIMPL; }
long CVeltorParseContextImpl::GetTrailer(int*) { return KOVA_E_NOTIMPL; }

long CVeltorParseContextImpl::GetTimestamp(long* seconds, long* microseconds) {
  if (!seconds || !microseconds) return KOVA_E_POINTER;
  if (!m_datagram) return KOVA_E_FAIL;
  unsigned int s = 0, us = 0;
  const long rc = m_datagram->GetTimestamp(&s, &us);
  *seconds = s;
  *microseconds = us;
  return rc;
}
