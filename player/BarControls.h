// The skinned controls of the main window's bar: bitmap buttons whose image is also their state, text
// buttons, and track bars (the progress bar puts its thumb where it is clicked).
#pragma once

class QObject;
class QPushButton;
class QSlider;
class QToolButton;
class QWidget;

namespace player {

inline constexpr int kBitmapButtonSize = 34;
inline constexpr int kTextButtonWidth = 44;

// A 34 x 34 button showing one image of the skin's image list.
QToolButton* MakeBitmapButton(QWidget* parent, const char* name);
// A 44 x 34 button with a caption.
QPushButton* MakeTextButton(QWidget* parent, const char* name, const char* caption);
// A horizontal track bar of 0..maximum, without ticks, in the skin's "TRACKBAR" section.
QSlider* MakeTrackBar(QWidget* parent, const char* name, int maximum);
// The same for a bar made by the caller (a subclass of the toolkit's slider); returns it.
QSlider* StyleTrackBar(QSlider* bar, const char* name, int maximum);
// Makes a click on the bar's groove put the thumb there. The style it needs is a child of styleOwner,
// which must outlive the bar.
void JumpToClicks(QSlider* bar, QObject* styleOwner);

// Shows an image of the skin's image list on a bitmap button; the image is the button's state.
void SetButtonImage(QToolButton* button, int index);
// The image a bitmap button shows.
int ImageIndex(const QToolButton* button);

}  // namespace player
