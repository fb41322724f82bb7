#include "FieldStore.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>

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
    m_fields.insert(m_fields.begin() + index, std::make_unique<SField>());
    // The slots found with writes are known by index, which has moved.
    m_batch.clear();
    m_nBatchAt = 0;
  }
  SField& f = *m_fields[static_cast<size_t>(index)];
  f.nID = nID;
  f.kind = kind;
  f.strText = std::move(strText);
  f.items = std::move(items);
  // A drop-down list and the IP address control make their own text of what
  // they are given, and refuse some: they keep to the queue.
  f.bSlot = kind != ControlKind::DropList && kind != ControlKind::IpAddress;
  if (kind == ControlKind::IpAddress) ParseIPv4Control(f.strText.c_str(), f.dwAddress);
}

CFieldStore::SField* CFieldStore::Field(int nID) {
  const auto at = std::lower_bound(m_ids.begin(), m_ids.end(), nID);
  return at == m_ids.end() || *at != nID ? nullptr : m_fields[static_cast<size_t>(at - m_ids.begin())].get();
}

const CFieldStore::SField* CFieldStore::Field(int nID) const { return const_cast<CFieldStore*>(this)->Field(nID); }

// ---------------------------------------------------------------------------
// Slots.

void CFieldStore::WriteSlot(SSlot& slot, const std::string& strText, uint64_t nOrder) {
  const uint32_t nSeq = slot.nSeq.load(std::memory_order_relaxed);
  slot.nSeq.store(nSeq + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  const size_t nLength = strText.size();
  for (size_t i = 0; i * sizeof(uint64_t) < nLength; ++i) {
    uint64_t nWord = 0;
    std::memcpy(&nWord, strText.data() + i * sizeof(uint64_t), std::min(sizeof nWord, nLength - i * sizeof nWord));
    slot.words[i].store(nWord, std::memory_order_relaxed);
  }
  slot.nLength.store(static_cast<uint32_t>(nLength), std::memory_order_relaxed);
  slot.nOrder.store(nOrder, std::memory_order_relaxed);
  slot.nSeq.store(nSeq + 2, std::memory_order_release);
}

CFieldStore::SSlotText CFieldStore::ReadSlot(const SSlot& slot) {
  SSlotText out;
  for (;;) {
    const uint32_t nSeq = slot.nSeq.load(std::memory_order_acquire);
    if (nSeq & 1) {
      // The worker is between two stores of one write: a few instructions.
      std::this_thread::yield();
      continue;
    }
    out.nLength = std::min<size_t>(slot.nLength.load(std::memory_order_relaxed), kSlotBytes);
    for (size_t i = 0; i * sizeof(uint64_t) < out.nLength; ++i) {
      const uint64_t nWord = slot.words[i].load(std::memory_order_relaxed);
      std::memcpy(out.text + i * sizeof(uint64_t), &nWord, sizeof nWord);
    }
    out.nOrder = slot.nOrder.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (slot.nSeq.load(std::memory_order_relaxed) == nSeq) return out;
  }
}

bool CFieldStore::PostToSlot(SFieldOp& op) {
  if (op.kind != SFieldOp::Kind::SetText || op.strText.size() > kSlotBytes) return false;
  SField* pField = Field(op.nID);
  // Queued text writes to this control go first; while there are any, this
  // one joins them.
  if (!pField || !pField->bSlot || pField->nQueued.load(std::memory_order_acquire) != 0) return false;
  SSlot& slot = pField->slot;
  WriteSlot(slot, op.strText, m_nOrder.fetch_add(1, std::memory_order_relaxed) + 1);
  slot.nPending.fetch_add(1, std::memory_order_release);
  RequestWake();
  return true;
}

void CFieldStore::Fold(SField& f) {
  if (!SlotAhead(f)) return;
  const SSlotText last = ReadSlot(f.slot);
  f.strText = last.String();
  f.nSeen = last.nOrder;
  // Each write still reaches the window (an edit notifies every one), in
  // front of the write that follows.
  const uint64_t nWrites = f.slot.nPending.exchange(0, std::memory_order_acq_rel);
  for (uint64_t i = 0; i < nWrites; ++i) {
    SFieldOp op(SFieldOp::Kind::SetText, f.nID, f.strText);
    op.nOrder = last.nOrder;
    f.nQueued.fetch_add(1, std::memory_order_relaxed);
    ++f.nQueuedSets;
    m_queue.push_back(std::move(op));
  }
}

// ---------------------------------------------------------------------------
// The worker's side.

void CFieldStore::RequestWake() {
  if (m_bWakePosted.load(std::memory_order_acquire) || m_bWakePosted.exchange(true, std::memory_order_acq_rel)) return;
  // Close waits for a call under way, so that a host may withdraw what the
  // call reaches (a descriptor, a window) once Close has returned.
  m_nWaking.fetch_add(1);
  const bool bPosted = !m_bClosed.load() && m_fnWake && m_fnWake();
  m_nWaking.fetch_sub(1);
  if (!bPosted) m_bWakePosted.store(false, std::memory_order_release);
}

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
  f.nQueued.fetch_add(1, std::memory_order_relaxed);
  if (op.kind == SFieldOp::Kind::SetText) ++f.nQueuedSets;
  return true;
}

void CFieldStore::Unqueued(const SFieldOp& op) {
  if (op.kind != SFieldOp::Kind::SetText) return;
  auto* pField = Field(op.nID);
  if (pField && pField->nQueuedSets > 0) --pField->nQueuedSets;
}

void CFieldStore::Enqueue(SFieldOp op) {
  op.nOrder = m_nOrder.fetch_add(1, std::memory_order_relaxed) + 1;
  m_queue.push_back(std::move(op));
  RequestWake();
}

void CFieldStore::Post(SFieldOp op) {
  if (m_bClosed.load(std::memory_order_acquire)) return;
  op.bSlot = false;
  if (PostToSlot(op)) return;
  std::lock_guard lock(m_mutex);
  if (m_bClosed) return;
  if (SFieldOp::IsTextWrite(op.kind))
    if (SField* pField = Field(op.nID)) Fold(*pField);
  if (!ApplyToCopy(op)) return;
  Enqueue(std::move(op));
}

void CFieldStore::PostAndWait(SFieldOp op) {
  auto done = std::make_shared<bool>(false);
  op.pbDone = done;
  op.bSlot = false;
  std::unique_lock lock(m_mutex);
  if (m_bClosed) return;
  Enqueue(std::move(op));
  m_cvDone.wait(lock, [&] { return *done || m_bClosed; });
}

std::string CFieldStore::Text(int nID) const {
  std::lock_guard lock(m_mutex);
  auto* pField = Field(nID);
  if (m_bClosed || !pField) return std::string();
  return SlotAhead(*pField) ? ReadSlot(pField->slot).String() : pField->strText;
}

uint32_t CFieldStore::Address(int nID) const {
  std::lock_guard lock(m_mutex);
  auto* pField = Field(nID);
  return m_bClosed || !pField ? 0 : pField->dwAddress;
}

// ---------------------------------------------------------------------------
// The user-interface side.

std::optional<std::string> CFieldStore::AheadText(int nID) const {
  std::lock_guard lock(m_mutex);
  auto* pField = Field(nID);
  if (!pField) return std::nullopt;
  if (SlotAhead(*pField)) return ReadSlot(pField->slot).String();
  if (pField->nQueued == 0) return std::nullopt;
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
  if (bText && pField && pField->bSlot) {
    // The slot's writes are replaced as well, and what it holds no longer
    // counts as the control's value.
    pField->slot.nPending.exchange(0, std::memory_order_acq_rel);
    pField->nSeen = std::max(pField->nSeen, pField->slot.nOrder.load(std::memory_order_acquire));
  }
  for (auto op = m_queue.begin(); op != m_queue.end();) {
    const bool bSame = bText ? SFieldOp::IsTextWrite(op->kind) : op->kind == kind;
    if (op->nID != nID || !bSame) {
      ++op;
      continue;
    }
    if (bText && pField && pField->nQueued > 0) pField->nQueued.fetch_sub(1, std::memory_order_relaxed);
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
  // What the worker wrote to the slot is the text the part goes after.
  bool bAhead = SlotAhead(*pField);
  if (bAhead) {
    const SSlotText last = ReadSlot(pField->slot);
    pField->strText = last.String();
  }
  // The copy takes the part in this same step, so that a worker's append that
  // comes while the window is being written lands after it, in the copy as in
  // the window, and neither part is lost.
  pField->strText += part;
  if (pField->nQueued == 0 && !bAhead) return std::nullopt;
  DropQueued(nID, SFieldOp::Kind::Append);
  return pField->strText;
}

void CFieldStore::FindWrittenSlots() {
  m_batch.clear();
  m_nBatchAt = 0;
  for (size_t i = 0; i < m_fields.size(); ++i) {
    const SSlot& slot = m_fields[i]->slot;
    if (slot.nPending.load(std::memory_order_acquire) != 0)
      m_batch.emplace_back(slot.nOrder.load(std::memory_order_relaxed), i);
  }
  std::sort(m_batch.begin(), m_batch.end());
}

void CFieldStore::Awake() { m_bWakePosted.store(false, std::memory_order_release); }

bool CFieldStore::Take(SFieldOp& op) {
  std::lock_guard lock(m_mutex);
  if (m_bClosed) return false;
  // The slot written first, against the queue's first write. The slots with
  // writes are found in one pass and handed out in their order, rather than
  // looked for among all of them at every take: a frame takes several dozen.
  // A slot written again since the pass may have moved behind others, so a
  // changed order sends it round again; a slot first written since the pass
  // is later than every one in it, and waits for the next.
  SField* pEarliest = nullptr;
  size_t nEarliest = 0;
  uint64_t nOrder = 0;
  for (;;) {
    if (m_nBatchAt == m_batch.size()) FindWrittenSlots();
    if (m_nBatchAt == m_batch.size()) break;
    const auto [nBatched, i] = m_batch[m_nBatchAt];
    const SSlot& slot = m_fields[i]->slot;
    if (slot.nPending.load(std::memory_order_acquire) == 0) {
      ++m_nBatchAt;  // a write of the user-interface thread dropped it
      continue;
    }
    const uint64_t n = slot.nOrder.load(std::memory_order_relaxed);
    if (n != nBatched) {
      FindWrittenSlots();
      continue;
    }
    pEarliest = m_fields[i].get();
    nEarliest = i;
    nOrder = n;
    break;
  }
  if (pEarliest && (m_queue.empty() || nOrder < m_queue.front().nOrder)) {
    ++m_nBatchAt;
    const uint64_t nWrites = pEarliest->slot.nPending.exchange(0, std::memory_order_acq_rel);
    // Read after the exchange: at least as new as every write it counted.
    const SSlotText last = ReadSlot(pEarliest->slot);
    op = SFieldOp(SFieldOp::Kind::SetText, m_ids[nEarliest], last.String());
    op.nOrder = last.nOrder;
    op.bSlot = true;
    op.bReplaced = false;
    op.nWrites = std::max<uint64_t>(1, nWrites);
    return true;
  }
  if (m_queue.empty()) return false;
  op = std::move(m_queue.front());
  m_queue.pop_front();
  op.bReplaced = false;
  op.nWrites = 1;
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
  if (!pField) return;
  if (op.bSlot) {
    // The copy holds it now, unless the user-interface thread has replaced
    // it meanwhile; a later slot write still counts over it.
    if (!op.bReplaced && op.nOrder > pField->nSeen) {
      pField->strText = op.strText;
      pField->nSeen = op.nOrder;
    }
    return;
  }
  if (pField->nQueued > 0) pField->nQueued.fetch_sub(1, std::memory_order_release);
}

void CFieldStore::Follow(int nID, std::string strText, uint32_t dwAddress) {
  std::lock_guard lock(m_mutex);
  auto* pField = Field(nID);
  if (!pField || pField->nQueued != 0 || SlotAhead(*pField)) return;
  pField->strText = std::move(strText);
  pField->dwAddress = dwAddress;
}

bool CFieldStore::Close() {
  {
    std::lock_guard lock(m_mutex);
    if (m_bClosed) return false;
    m_bClosed = true;
    m_queue.clear();
    m_cvDone.notify_all();
  }
  // A wake-up under way may still reach what the host withdraws after this.
  while (m_nWaking.load() != 0) std::this_thread::yield();
  return true;
}

bool CFieldStore::HasQueued() const {
  std::lock_guard lock(m_mutex);
  if (m_bClosed) return false;
  if (!m_queue.empty()) return true;
  for (const auto& f : m_fields)
    if (f->slot.nPending.load(std::memory_order_acquire) != 0) return true;
  return false;
}

bool CFieldStore::IsClosed() const { return m_bClosed.load(std::memory_order_acquire); }
