#include "MonitorWindow.h"

#include "Dialog.h"
#include "ScanCycle.h"
#include "resource.h"

namespace {

const char kPause[] = "暂停";
const char kContinue[] = "继续";

}  // namespace

CTrafficMonitor& CMonitorWindow::Model() {
  static CTrafficMonitor* pModel = new CTrafficMonitor;  // never destroyed: see the header
  return *pModel;
}

// The dialog's host may be gone by now: the window goes without a word to it.
CMonitorWindow::~CMonitorWindow() {
  if (!m_pWindow) return;
  SetExchangeObserver(nullptr, nullptr);
  m_pWindow.reset();
  Model().Reset();
}

void CMonitorWindow::Toggle() {
  if (IsOpen())
    Close();
  else
    Open();
}

void CMonitorWindow::Open() {
  CDialogHost* pHost = m_owner.GetHost();
  if (!pHost) return;
  Model().Reset();
  SListWindowSpec spec;
  spec.strTitle = "通讯监视";
  spec.buttons = {kPause, "清除", "保存..."};
  spec.nTickMs = kMonitorTickMs;
  spec.strHeaderSample = StatsSample();
  // A request whole and the start of its reply; longer replies scroll.
  spec.nListColumns = 100;
  spec.nListRows = 20;
  SListWindowEvents events;
  events.fnTick = [this] { OnTick(); };
  events.fnButton = [this](int nButton) { OnButton(nButton); };
  // Closed by the user: forget the window (this handler is its last call).
  events.fnClosed = [this] { Close(); };
  m_pWindow = pHost->OpenListWindow(spec, std::move(events));
  if (!m_pWindow) return;
  m_nTicks = 0;
  Refresh(true);
  SetExchangeObserver(CTrafficMonitor::Observe, &Model());
  pHost->CheckSystemMenuItem(IDM_TRAFFIC_MONITOR, true);
}

void CMonitorWindow::Close() {
  if (!m_pWindow) return;
  SetExchangeObserver(nullptr, nullptr);
  m_pWindow.reset();
  Model().Reset();  // nothing is kept for the next opening
  if (CDialogHost* pHost = m_owner.GetHost()) pHost->CheckSystemMenuItem(IDM_TRAFFIC_MONITOR, false);
}

void CMonitorWindow::OnTick() { Refresh(++m_nTicks % kMonitorHeaderTicks == 0); }

void CMonitorWindow::Refresh(bool bHeader) {
  CTrafficMonitor& model = Model();
  const CTrafficMonitor::SBatch batch = model.Pull();
  if (batch.nRemovedLines) m_pWindow->RemoveFirstLines(batch.nRemovedLines);
  m_pWindow->AppendLines(batch.lines);
  if (bHeader) m_pWindow->SetHeaderText(model.StatsText());
}

void CMonitorWindow::OnButton(int nButton) {
  CTrafficMonitor& model = Model();
  switch (nButton) {
    case kMonitorPause: {
      const bool bPause = !model.Paused();
      model.SetPaused(bPause);
      m_pWindow->SetButtonText(kMonitorPause, bPause ? kContinue : kPause);
      if (!bPause) Refresh(false);
      break;
    }
    case kMonitorClear:
      model.Clear();
      m_pWindow->ClearLines();
      break;
    case kMonitorSave: {
      std::string strPath;
      int nFilter = 0;
      if (!m_pWindow->AskSaveFile({"文本 (*.txt)", "CSV (*.csv)"}, strPath, nFilter)) break;
      const bool bFailed = nFilter == 1 ? model.SaveCsv(strPath.c_str()) : model.SaveText(strPath.c_str());
      if (bFailed) m_pWindow->ShowMessage("无法保存到 " + strPath);
      break;
    }
    default:
      break;
  }
}
