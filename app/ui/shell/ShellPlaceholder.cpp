/*
 * Lays out a fixed row with a 40 px logo pinned to the top-left and, beside it, a column holding
 * the name and a muted "version (build)" line, pushed up by a trailing stretch so both lines stay
 * at the top however tall the widget is.
 */
#include "app/ui/shell/ShellPlaceholder.h"

#include "app/kit/BuildInfo.h"
#include "app/ui/views/Logo.h"
#include "app/ui/views/Texts.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace morvaglint::app::ui {

ShellPlaceholder::ShellPlaceholder(QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 16, 16, 16);
    row->setSpacing(12);
    row->addWidget(new LogoMark(40, this), 0, Qt::AlignTop);
    auto* words = new QVBoxLayout;
    words->setSpacing(2);
    words->addWidget(new ThemedLabel(QStringLiteral("Morvaglint"), Fonts::text(15, Weight::semibold), Theme::ink, false));
    // BuildInfo::version fills %1 and BuildInfo::build fills %2, in that order.
    words->addWidget(new ThemedLabel(QStringLiteral("%1 (%2)").arg(BuildInfo::version, BuildInfo::build),
                                     Fonts::text(12), Theme::mut, false));
    words->addStretch(1);
    // Stretch factor 1 lets the text column take all the width the logo leaves.
    row->addLayout(words, 1);
}

} // namespace morvaglint::app::ui
