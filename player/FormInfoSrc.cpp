/*
 * A notice dialog with an icon, a wrapped text, OK and Cancel, and a box for not showing it again.
 * ShowInfo fills it in for notice 0, runs it modally and returns whether it was left without a
 * cancel. Its height is settled only when it is shown: a show that the toolkit makes itself runs
 * FormShow, which measures the text, sizes the dialog to it, moves the check box to the bottom,
 * then fits the dialog to the screen and places it on the active monitor. OK and Cancel record the
 * answer in cancelled_ before closing.
 */
#include "player/FormInfoSrc.h"

#include <QCheckBox>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QShowEvent>

#include "player/DialogFit.h"
#include "player/IgnoredFailure.h"
#include "winutils/Winutils_screen.h"
#include "winutils/Winutils_string.h"

namespace player {

namespace {

constexpr const char* kNotice0Caption = "Important information";
constexpr const char* kNotice0Text =
    "More than one monitor detected.\n\nIt seems like you have more than 1 monitor attached to your PC.\n\n"
    "Due to limitations in the video playback engine used in Strevio, the videos can only be played back on "
    "the primary monitor when using the best picture quality.\n\nIf you want to use your other monitor, "
    "click "
    "Setup, select the Miscellaneous tab and un-check the 'Use DirectDraw instead of GDI when available' "
    "option.";

// The notice's icon, drawn here: a round sign with an exclamation mark.
QPixmap NoticeIcon() {
    // 32 by 32, the size Image1 is given, so the label shows it unscaled.
    QPixmap icon(32, 32);
    icon.fill(Qt::transparent);
    QPainter painter(&icon);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(230, 170, 40));
    painter.drawEllipse(QRectF(1, 1, 30, 30));
    painter.setBrush(Qt::white);
    painter.drawRoundedRect(QRectF(14, 6, 4, 14), 2, 2);
    painter.drawEllipse(QRectF(14, 22, 4, 4));
    return icon;
}

}  // namespace

TFormInfo::TFormInfo(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("FormInfo"));
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    // Only a starting size: FormShow fixes the height to the text.
    resize(kClientWidth, kClientHeight);
    Image1 = new QLabel(this);
    Image1->setGeometry(12, 12, 32, 32);
    LabelInfo = new QLabel(this);
    LabelInfo->setObjectName(QStringLiteral("LabelInfo"));
    LabelInfo->setWordWrap(true);
    LabelInfo->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    LabelInfo->setStyleSheet(QStringLiteral("color: rgb(205, 213, 222);"));
    // Only the left and top are set here; ShowInfo sets the width and FormShow the height.
    LabelInfo->move(59, 12);
    ButtonOK = new QPushButton(QStringLiteral("&OK"), this);
    ButtonOK->setObjectName(QStringLiteral("ButtonOK"));
    ButtonOK->setGeometry(393, 12, 75, 25);
    ButtonCancel = new QPushButton(QStringLiteral("&Cancel"), this);
    ButtonCancel->setObjectName(QStringLiteral("ButtonCancel"));
    ButtonCancel->setGeometry(393, 44, 75, 25);
    // Cancel is the default button; ShowInfo disables it for notice 0.
    ButtonCancel->setDefault(true);
    CheckDoNotDisplay = new QCheckBox(QStringLiteral(" In the future, do not display this message."), this);
    CheckDoNotDisplay->setObjectName(QStringLiteral("CheckDoNotDisplay"));
    // A starting place; FormShow moves the box under the text.
    CheckDoNotDisplay->setGeometry(8, 202, 360, 20);
    setTabOrder(ButtonOK, ButtonCancel);
    connect(ButtonOK, &QPushButton::clicked, this, [this] { ButtonOKClick(); });
    connect(ButtonCancel, &QPushButton::clicked, this, [this] { ButtonCancelClick(); });
}

bool TFormInfo::ShowInfo(int id, const std::string& P1, const std::string& P2) {
    // Cleared on each call, so a tick from an earlier showing does not carry over.
    CheckDoNotDisplay->setChecked(false);
    if (id == 0) {
        ButtonCancel->setEnabled(false);
        setWindowTitle(QString::fromLatin1(kNotice0Caption));
        Image1->setPixmap(NoticeIcon());
        std::string text = winutils::ReplaceAll(kNotice0Text, "@@P1@@", P1);
        text = winutils::ReplaceAll(text, "@@P2@@", P2);
        // Example: 12 + 32 + 16 puts the text at x 60, and the width becomes 393 − 60 − 16 = 317,
        // ending 16 before the OK button.
        const int left = Image1->x() + Image1->width() + 16;
        LabelInfo->setGeometry(left, LabelInfo->y(), ButtonOK->x() - left - 16, LabelInfo->height());
        LabelInfo->setText(QString::fromStdString(text));
        RunIgnoringFailure("TFormInfo::ShowInfo", [&] { exec(); });
    } else {
        // Any other id shows nothing and counts as cancelled, so the call returns false.
        cancelled_ = true;
    }
    // Both buttons are enabled again, so a later call starts from the same state.
    ButtonOK->setEnabled(true);
    ButtonCancel->setEnabled(true);
    // cancelled_ is whatever the buttons last left it.
    return !cancelled_;
}

void TFormInfo::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Only the toolkit's own show re-lays out the dialog; a show that the window system reports
    // back leaves it as it is.
    if (!event->spontaneous()) {
        FormShow();
    }
}

void TFormInfo::FormShow() {
    // The height that the wrapped text needs at the width ShowInfo gave the label.
    const int labelHeight = LabelInfo->heightForWidth(LabelInfo->width());
    LabelInfo->resize(LabelInfo->width(), labelHeight);
    // Example: a 200-pixel text at y 12 with a 20-pixel box gives 200 + 12 + 20 + 20 = 252.
    const int height = labelHeight + LabelInfo->y() + CheckDoNotDisplay->height() + 20;
    setFixedSize(kClientWidth, height);
    // The box is aligned with the text, 8 above the bottom: at 252 high its top is 224, 12 below
    // the text's end at 212.
    CheckDoNotDisplay->move(LabelInfo->x(), height - CheckDoNotDisplay->height() - 8);
    FitDialogToScreen(*this);
    // Placed after fitting, so the placement works with the final size.
    winutils::PositionOnActiveMonitor(this, true);
}

void TFormInfo::ButtonOKClick() {
    cancelled_ = false;
    close();
}

void TFormInfo::ButtonCancelClick() {
    cancelled_ = true;
    close();
}

}  // namespace player
