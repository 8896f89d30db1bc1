// The offer window's controls, for the window's tests; never for the program's modules, which reach the
// window through TFormMain's public operations.
#pragma once

#include "pollwick/FormMainSrc.h"

namespace pollwick {

class FormMainProbe {
public:
    explicit FormMainProbe(TFormMain& form) : form_(form) {}

    // The controls, named as in the design.
    QLabel* ImageProductIcon() const { return form_.ImageProductIcon; }
    QLabel* LabelTopMessage() const { return form_.LabelTopMessage; }
    QLabel* LabelProductName() const { return form_.LabelProductName; }
    QLabel* LabelProductVersion() const { return form_.LabelProductVersion; }
    QListWidget* MemoDescription() const { return form_.MemoDescription; }
    QLabel* LabelProgress() const { return form_.LabelProgress; }
    QProgressBar* ProgressBar() const { return form_.ProgressBar; }
    QLabel* LabelBottomMessage() const { return form_.LabelBottomMessage; }
    QCheckBox* CheckNotAgain() const { return form_.CheckNotAgain; }
    QPushButton* ButtonDismiss() const { return form_.ButtonDismiss; }
    QPushButton* ButtonAction() const { return form_.ButtonAction; }
    QTimer* TaskbarBlinkTimer() const { return form_.TaskbarBlinkTimer; }

private:
    TFormMain& form_;
};

}  // namespace pollwick
