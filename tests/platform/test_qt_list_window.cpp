// The Qt list window, offscreen: long lines are scrolled to, never cut, a
// new header text changes nothing of the window's layout, the scroll bars,
// which keep a picture of themselves, show what a plain bar shows, and a row,
// drawn at its baseline, shows what Qt draws in the row's rectangle, and a
// reader's lines stay in view while the oldest go.
#include <gtest/gtest.h>

#include <QAbstractItemModel>
#include <QAbstractItemView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QPainter>
#include <QScrollBar>
#include <QStyle>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "QtListWindow.h"
#include "qt_test_main.h"

namespace {

SListWindowSpec Spec() {
  SListWindowSpec spec;
  spec.strTitle = "通讯监视";
  spec.buttons = {"暂停"};
  spec.strHeaderSample = "交换 0  正常 0\n往返时间 ms  次数\n04 读AI0-31  0";
  spec.nListColumns = 40;
  spec.nListRows = 5;
  return spec;
}

// Pixels of the region that differ from the list's background.
int InkIn(const QImage& image, const QRect& region) {
  const QRgb background = image.pixel(image.width() - 1, image.height() - 1);
  int n = 0;
  for (int y = std::max(0, region.top()); y <= std::min(image.height() - 1, region.bottom()); ++y)
    for (int x = std::max(0, region.left()); x <= std::min(image.width() - 1, region.right()); ++x)
      n += image.pixel(x, y) != background;
  return n;
}

// A list window opened on its own, with its list view found.
class QtListWindow : public testing::Test {
 protected:
  void SetUp() override {
    TestApplication();
    window = OpenQtListWindow(nullptr, Spec(), {});
    pWidget = QtListWindowWidget(*window);
    ASSERT_NE(pWidget, nullptr);
    pView = pWidget->findChild<QAbstractItemView*>();
    ASSERT_NE(pView, nullptr);
  }

  std::unique_ptr<CListWindow> window;
  QWidget* pWidget = nullptr;
  QAbstractItemView* pView = nullptr;
};

// A reply's line runs far wider than the first line and than the window:
// the list scrolls to its end, which shows, Chinese verdict and all.
TEST_F(QtListWindow, ALineWiderThanTheFirstIsScrolledToItsEnd) {
  std::string wide = "    12.3  04 读AI0-31  接收 ";
  for (int i = 0; i < 69; ++i) wide += " 5A";
  wide += "  正常";
  window->AppendLines({"short", wide, "short again"});
  QCoreApplication::processEvents();
  ASSERT_EQ(pView->model()->rowCount(), 3);

  const QString text = QString::fromStdString(wide);
  const int nWidth = pView->fontMetrics().horizontalAdvance(text);
  ASSERT_GT(nWidth, pView->viewport()->width());
  // Every row as wide as the widest line: nothing is elided.
  EXPECT_GE(pView->visualRect(pView->model()->index(1, 0)).width(), nWidth);
  EXPECT_GE(pView->visualRect(pView->model()->index(0, 0)).width(), nWidth);
  QScrollBar* pBar = pView->horizontalScrollBar();
  EXPECT_GT(pBar->maximum(), 0);

  // Scrolled to the end, the wide row still has ink at its right, where the
  // verdict stands; the short rows have none there.
  pBar->setValue(pBar->maximum());
  QCoreApplication::processEvents();
  const QImage image = pView->viewport()->grab().toImage();
  const QRect wideRow = pView->visualRect(pView->model()->index(1, 0));
  const QRect shortRow = pView->visualRect(pView->model()->index(0, 0));
  const int nRight = pView->viewport()->width();
  const QRect tail(nRight - nRight / 4, wideRow.top(), nRight / 4 - 4, wideRow.height());
  EXPECT_GT(InkIn(image, tail), 0);
  EXPECT_EQ(InkIn(image, QRect(tail.left(), shortRow.top(), tail.width(), shortRow.height())), 0);
}

// The header is sized once, from the sample: a text of other lengths is only
// painted, the window and the list keep their places.
TEST_F(QtListWindow, ANewHeaderTextMovesNothing) {
  auto* pHeader = pWidget->findChild<QLabel*>();
  ASSERT_NE(pHeader, nullptr);
  QCoreApplication::processEvents();
  const QRect list = pView->geometry();
  const QSize size = pWidget->size();
  for (const char* pszHeader :
       {"交换 1", "交换 1234  正常 1234\n往返时间 ms  次数\n04 读AI0-31  1234\n03 读AO0-7  1"}) {
    window->SetHeaderText(pszHeader);
    QCoreApplication::processEvents();
    EXPECT_EQ(pHeader->text().toStdString(), pszHeader);
    EXPECT_EQ(pView->geometry(), list) << pszHeader;
    EXPECT_EQ(pWidget->size(), size) << pszHeader;
  }
}

// Each scroll bar of the list against a plain bar given the same size, range,
// steps and value, drawn afresh: they look the same, pixel for pixel, after
// every change a scan and a reader make.
TEST_F(QtListWindow, TheScrollBarsShowWhatAPlainBarShows) {
  std::string wide = "    12.3  04 读AI0-31  接收 ";
  for (int i = 0; i < 69; ++i) wide += " 5A";
  pWidget->resize(500, 300);
  QScrollBar* pVertical = pView->verticalScrollBar();
  QScrollBar* pHorizontal = pView->horizontalScrollBar();
  const std::vector<std::pair<const char*, std::function<void()>>> steps = {
      {"lines arrive", [&] { window->AppendLines(std::vector<std::string>(40, wide)); }},
      {"more arrive at the bottom", [&] { window->AppendLines(std::vector<std::string>(300, wide)); }},
      {"the reader goes to the top", [&] { pVertical->setValue(0); }},
      {"and to the middle, and right",
       [&] {
         pVertical->setValue(pVertical->maximum() / 2);
         pHorizontal->setValue(pHorizontal->maximum());
       }},
      {"lines arrive while he reads", [&] { window->AppendLines(std::vector<std::string>(2000, "1")); }},
      {"the window narrows", [&] { pWidget->resize(300, 300); }},
      {"the window is disabled", [&] { pWidget->setEnabled(false); }},
      {"the list is cleared", [&] { window->ClearLines(); }},
  };
  for (const auto& [pszStep, fnStep] : steps) {
    fnStep();
    QCoreApplication::processEvents();
    for (QScrollBar* pBar : {pVertical, pHorizontal}) {
      QScrollBar plain(pBar->orientation(), pWidget);
      plain.setRange(pBar->minimum(), pBar->maximum());
      plain.setPageStep(pBar->pageStep());
      plain.setSingleStep(pBar->singleStep());
      plain.setValue(pBar->value());
      plain.resize(pBar->size());
      const bool bVertical = pBar == pVertical;
      EXPECT_EQ(pBar->grab().toImage(), plain.grab().toImage())
          << pszStep << (bVertical ? ", vertical" : ", horizontal");
    }
  }
}

// Each row shows its line as Qt draws one line of text left in its
// rectangle, centred in the row's height, drawn afresh: pixel for pixel, in
// a plain and a selected row, Chinese included, also scrolled right.
TEST_F(QtListWindow, ARowShowsItsLineAsQtDrawsItInItsRectangle) {
  std::string wide = "    12.3  04 读AI0-31  接收 ";
  for (int i = 0; i < 40; ++i) wide += " 5A";
  wide += "  应答过短";
  const std::vector<std::string> lines = {wide, "     0.4  0F 写DO0-7  发送  00 01 00 00 00 06 01 0F", "1"};
  window->AppendLines(lines);
  pWidget->resize(500, 300);
  pView->selectionModel()->select(pView->model()->index(1, 0), QItemSelectionModel::Select);
  const QStyle* pStyle = pView->style();
  const int nMargin = pStyle->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, pView) + 1;
  for (const int nScroll : {0, 37}) {
    pView->horizontalScrollBar()->setValue(nScroll);
    QCoreApplication::processEvents();
    const QImage shown = pView->viewport()->grab().toImage();
    QImage expected = shown;
    for (int nRow = 0; nRow < static_cast<int>(lines.size()); ++nRow) {
      const QRect row = pView->visualRect(pView->model()->index(nRow, 0));
      const bool bSelected = nRow == 1;
      const QPalette::ColorGroup group = pWidget->isActiveWindow() ? QPalette::Active : QPalette::Inactive;
      QPainter painter(&expected);
      painter.fillRect(row, pView->palette().brush(group, bSelected ? QPalette::Highlight : QPalette::Base));
      painter.setFont(pView->font());
      painter.setPen(pView->palette().color(group, bSelected ? QPalette::HighlightedText : QPalette::Text));
      painter.drawText(row.adjusted(nMargin, 0, -nMargin, 0), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                       QString::fromStdString(lines[static_cast<size_t>(nRow)]));
    }
    EXPECT_EQ(shown, expected) << "scrolled by " << nScroll;
  }
}

// A reader scrolled away from the bottom keeps his lines in view while new
// lines come and the oldest go (a full list during a scan); back at the
// bottom, the list follows again.
TEST_F(QtListWindow, TheLinesInViewStayWhileTheOldestGo) {
  auto numbered = [](int nFirst, int nCount) {
    std::vector<std::string> lines;
    for (int i = nFirst; i < nFirst + nCount; ++i) lines.push_back("接收 " + std::to_string(i));
    return lines;
  };
  auto topLine = [&] {
    const QModelIndex index = pView->indexAt(QPoint(1, 1));
    return index.isValid() ? index.data().toString().toStdString() : std::string();
  };
  auto lastInView = [&] {
    const QModelIndex last = pView->model()->index(pView->model()->rowCount() - 1, 0);
    return pView->viewport()->rect().contains(pView->visualRect(last));
  };
  window->AppendLines(numbered(0, 500));
  QCoreApplication::processEvents();
  EXPECT_TRUE(lastInView());

  pView->scrollTo(pView->model()->index(200, 0), QAbstractItemView::PositionAtTop);
  QCoreApplication::processEvents();
  ASSERT_EQ(topLine(), "接收 200");
  pView->selectionModel()->select(pView->model()->index(210, 0), QItemSelectionModel::Select);
  window->RemoveFirstLines(50);
  window->AppendLines(numbered(500, 50));
  QCoreApplication::processEvents();
  EXPECT_EQ(topLine(), "接收 200");
  const QModelIndexList selected = pView->selectionModel()->selectedIndexes();
  ASSERT_EQ(selected.size(), 1);
  // The selection goes with its line.
  EXPECT_EQ(selected[0].data().toString().toStdString(), "接收 210");
  // Past the lines in view: the top goes with them.
  window->RemoveFirstLines(300);
  QCoreApplication::processEvents();
  EXPECT_EQ(topLine(), "接收 350");

  pView->scrollToBottom();
  QCoreApplication::processEvents();
  window->RemoveFirstLines(10);
  window->AppendLines(numbered(550, 30));
  QCoreApplication::processEvents();
  EXPECT_TRUE(lastInView());
}

}  // namespace
