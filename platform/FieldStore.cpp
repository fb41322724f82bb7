#include "FieldStore.h"

#include <algorithm>
#include <cstdio>

#include "Ipv4.h"

CFieldStore::CFieldStore() = default;

CFieldStore::~CFieldStore() = default;

void CFieldStore::SetWake(FnWake fnWake) {
  std::lock_guard lock(m_mutex);
  m_fnWake = std::move(fnWake);
}

void CFieldStore::AddField(int nID, ControlKind kind, std::string strText, std::vector<std::string> items) {
  std::lock_guard lock(m_mutex);
  const auto at = std::lower_bound(m_ids.begin(), m_ids.end(), nID);
  const auto index = at - m_ids.begin();
  if (at == m_ids.end() || *at != nID) {
    m_ids.insert(at, nID);
    m_fields.insert(m_fields.begin() + index, SField());
  }
  SField& f = m_fields[static_cast<size_t>(index)];
  f.kind = kind;
  f.strText = std::move(strText);
  f.items = std::move(items);
  if (kind == ControlKind::IpAddress) ParseIPv4Control(f.strText.c_str(), f.dwAddress);
}

CFieldStore::SField* CFieldStore::Field(int nID) {
  const auto at = std::lower_bound(m_ids.begin(), m_ids.end(), nID);
  return at == m_ids.end() || *at != nID ? nullptr : &m_fields[static_cast<size_t>(at - m_ids.begin())];
}

const CFieldStore::SField* CFieldStore::Field(int nID) const { return const_cast<CFieldStore*>(this)->Field(nID); }

bool CFieldStore::ApplyToCopy(const SFieldOp& op) {
  SField* pField = Field(op.nID);
  if (!pField) return true;  // no such control: the window ignores it too
  SField& f = *pField;
  switch (op.kind) {
    case SFieldOp::Kind::SetText:
      if (f.kind == ControlKind::DropList && std::find(f.items.begin(), f.items.end(), op.strText) == f.items.end())
        return false;
      if (f.kind == ControlKind::IpAddress) {
        if (ParseIPv4Control(op.strText.c_str(), f.dwAddress)) return false;
        f.strText = FormatIPv4(f.dwAddress);
      } else {
        f.strText = op.strText;
      }
      break;
    case SFieldOp::Kind::Append:
      f.strText += op.strText;
      break;
    case SFieldOp::Kind::CurSel:
      f.strText = op.nValue >= 0 && op.nValue < static_cast<int>(f.items.size())
                      ? f.items[static_cast<size_t>(op.nValue)]
                      : std::string();
      break;
    case SFieldOp::Kind::Address:
      f.dwAddress = op.dwValue;
      f.strText = FormatIPv4(op.dwValue);
      break;
    default:
      return true;
  }
  ++f.nQueued;
  if (op.kind == SFieldOp::Kind::SetText) ++f.nQueuedSets;
  return true;
}

void CFieldStore::Unqueued(const SFieldOp& op) {
  if (op.kind != SFieldOp::Kind::SetText) return;
  auto* pField = Field(op.nID);
  if (pField && pField->nQueuedSets > 0) --pField->nQueuedSets;
}

void CFieldStore::Enqueue(SFieldOp op) {
  m_queue.push_back(std::move(op));
  if (m_bWakePosted || !m_fnWake) return;
  m_bWakePosted = m_fnWake();
}

void CFieldStore::Post(SFieldOp op) {
  std::lock_guard lock(m_mutex);
  if (m_bClosed || !ApplyToCopy(op)) return;
  Enqueue(std::move(op));
}

void CFieldStore::PostAndWait(SFieldOp op) {
  auto done = std::make_shared<bool>(false);
  op.pbDone = done;
  std::unique_lock lock(m_mutex);
  if (m_bClosed) return;
  Enqueue(std::move(op));
  m_cvDone.wait(lock, [&] { return *done || m_bClosed; });
}

std::string CFieldStore::Text(int nID) const {
  std::lock_guard lock(m_mutex);
  auto* pField = Field(nID);
  return m_bClosed || !pField ? std::string() : pField->strText;
}

uint32_t CFieldStore::Address(int nID) const {
  std::lock_guard lock(m_mutex);
  auto* pField = Field(nID);
  return m_bClosed || !pField ? 0 : pField->dwAddress;
}

std::optional<std::string> CFieldStore::AheadText(int nID) const {
  std::lock_guard lock(m_mutex);
  auto* pField = Field(nID);
  if (!pField || pField->nQueued == 0) return std::nullopt;
  return pField->strText;
}

std::optional<uint32_t> CFieldStore::AheadAddress(int nID) const {
  std::lock_guard lock(m_mutex);
  auto* pField = Field(nID);
  if (!pField || pField->nQueued == 0) return std::nullopt;
  return pField->dwAddress;
}

void CFieldStore::DropQueued(int nID, SFieldOp::Kind kind) {
  const bool bText = SFieldOp::IsTextWrite(kind);
  auto* pField = Field(nID);
  for (auto op = m_queue.begin(); op != m_queue.end();) {
    const bool bSame = bText ? SFieldOp::IsTextWrite(op->kind) : op->kind == kind;
    if (op->nID != nID || !bSame) {
      ++op;
      continue;
    }
    if (bText && pField && pField->nQueued > 0) --pField->nQueued;
    Unqueued(*op);
    op = m_queue.erase(op);
  }
}

bool CFieldStore::Supersede(int nID, SFieldOp::Kind kind) {
  std::lock_guard lock(m_mutex);
  if (m_bClosed) return false;
  DropQueued(nID, kind);
  return true;
}

std::optional<std::string> CFieldStore::SupersedeByAppend(int nID, const std::string& part, bool* pbClosed) {
  std::lock_guard lock(m_mutex);
  *pbClosed = m_bClosed;
  if (m_bClosed) return std::nullopt;
  auto* pField = Field(nID);
  if (!pField) return std::nullopt;
  // The copy takes the part in this same step, so that a worker's append that
  // comes while the window is being written lands after it, in the copy as in
  // the window, and neither part is lost.
  pField->strText += part;
  if (pField->nQueued == 0) return std::nullopt;
  DropQueued(nID, SFieldOp::Kind::Append);
  return pField->strText;
}

void CFieldStore::Awake() {
  std::lock_guard lock(m_mutex);
  m_bWakePosted = false;
}

bool CFieldStore::Take(SFieldOp& op) {
  std::lock_guard lock(m_mutex);
  if (m_bClosed || m_queue.empty()) return false;
  op = std::move(m_queue.front());
  m_queue.pop_front();
  op.bReplaced = false;
  if (op.kind == SFieldOp::Kind::SetText || op.kind == SFieldOp::Kind::Append) {
    auto* pField = Field(op.nID);
    if (pField) {
      if (op.kind == SFieldOp::Kind::SetText && pField->nQueuedSets > 0) --pField->nQueuedSets;
      op.bReplaced = pField->nQueuedSets > 0;
    }
  }
  return true;
}

void CFieldStore::Landed(const SFieldOp& op) {
  std::lock_guard lock(m_mutex);
  if (op.pbDone) {
    *op.pbDone = true;
    m_cvDone.notify_all();
  }
  if (!SFieldOp::IsTextWrite(op.kind)) return;
  auto* pField = Field(op.nID);
  if (pField && pField->nQueued > 0) --pField->nQueued;
}

void CFieldStore::Follow(int nID, std::string strText, uint32_t dwAddress) {
  std::lock_guard lock(m_mutex);
  auto* pField = Field(nID);
  if (!pField || pField->nQueued != 0) return;
  pField->strText = std::move(strText);
  pField->dwAddress = dwAddress;
}

bool CFieldStore::Close() {
  std::lock_guard lock(m_mutex);
  if (m_bClosed) return false;
  m_bClosed = true;
  m_queue.clear();
  m_cvDone.notify_all();
  return true;
}

bool CFieldStore::HasQueued() const {
  std::lock_guard lock(m_mutex);
  return !m_queue.empty();
}

bool CFieldStore::IsClosed() const {
  std::lock_guard lock(m_mutex);
  return m_bClosed;
}
