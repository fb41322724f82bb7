#include "QtMetrics.h"

#include <QFontMetrics>
#include <QString>
#include <QStringList>

namespace {
// Windows' MulDiv: a * b / c rounded half away from zero.
int MulDiv(int a, int b, int c) {
  const long long p = static_cast<long long>(a) * b;
  return static_cast<int>(p >= 0 ? (p + c / 2) / c : (p - c / 2) / c);
}
}  // namespace

void InstallFontSubstitutions() {
  const QStringList song{QStringLiteral("AR PL UMing CN"), QStringLiteral("AR PL UMing TW")};
  QFont::insertSubstitutions(QString::fromUtf8("宋体"), song);
  QFont::insertSubstitutions(QStringLiteral("SimSun"), song);
  QFont::insertSubstitutions(QStringLiteral("MS Shell Dlg"), song);
}

QFont DialogFont(const SDialogTemplate& dialogTemplate) {
  QFont font(QString::fromUtf8(dialogTemplate.pszFont ? dialogTemplate.pszFont : "宋体"));
  // Points at 96 dots per inch, whatever the screen says, so that a dialog
  // unit comes out as on Windows (9 points: 12 pixels, 1.5 px per unit).
  const int points = dialogTemplate.nPointSize > 0 ? dialogTemplate.nPointSize : 9;
  font.setPixelSize((points * 96 + 36) / 72);
  font.setStyleHint(QFont::Serif);
  // As Windows draws a dialog's text: no ligatures and no kerning. Text that
  // needs no shaping (digits, Latin, Chinese) is then laid out without it,
  // which was most of the cost of a counter that changes at every frame.
  font.setStyleStrategy(QFont::PreferNoShaping);
  return font;
}

SDialogBaseUnits DialogBaseUnits(const QFont& font) {
  const QFontMetrics fm(font);
  const int width = fm.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  SDialogBaseUnits units;
  units.cx = (width + 26) / 52;
  units.cy = fm.height();
  if (units.cx < 1) units.cx = 1;
  if (units.cy < 1) units.cy = 1;
  return units;
}

QRect MapDialogRect(const SDialogBaseUnits& units, int x, int y, int cx, int cy) {
  const int left = MulDiv(x, units.cx, 4);
  const int top = MulDiv(y, units.cy, 8);
  const int right = MulDiv(x + cx, units.cx, 4);
  const int bottom = MulDiv(y + cy, units.cy, 8);
  return QRect(left, top, right - left, bottom - top);
}
