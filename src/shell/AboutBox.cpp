/*
 * Builds a small fixed-size dialog from widgets placed by hand and collects the version texts it
 * shows. The constructor calls LibraryVersions once and puts its entries, one per line, into a
 * label the user can select and copy. Each widget gets a Qt parent, which deletes it, so nothing
 * is freed here.
 */
#include "shell/AboutBox.h"

#include <QFrame>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>

#include "flow/LibraryVersions.h"
#include "numerics/Fft.h"

namespace quarvel {

TAboutBox::TAboutBox(QWidget* parent) : QDialog(parent) {
  setWindowTitle("About");
  // CustomizeWindowHint drops the default window decorations, so the title bar and close button
  // have to be asked for by name.
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                 Qt::MSWindowsFixedSizeDialogHint);
  setFixedSize(322, 286);
  setModal(true);

  // Positions inside the panel count from its own corner. No layout manages them, so a longer text
  // or an extra line needs new numbers by hand.
  auto* panel = new QFrame(this);
  panel->setObjectName("Panel1");
  panel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  panel->setGeometry(8, 8, 305, 237);

  auto* icon = new QLabel(panel);
  icon->setObjectName("ProgramIcon");
  icon->setGeometry(8, 8, 89, 89);
  icon->setScaledContents(true);
  icon->setPixmap(QPixmap(":/quarvel/logo.png"));

  auto addLabel = [panel](const char* name, const QString& text, int x, int y) {
    auto* label = new QLabel(text, panel);
    label->setObjectName(name);
    label->move(x, y);
    label->adjustSize();
    return label;
  };
  addLabel("ProductName", "Quarvel (version 1.0)", 104, 16);
  // Faces wider than the box was laid out for need two lines for the purpose.
  QLabel* purpose = addLabel("Version", "Generation of Synthetic Fracture Patterns", 104, 44);
  // Wrapping and a fixed rectangle replace the one-line size that addLabel has just set.
  purpose->setWordWrap(true);
  purpose->setGeometry(104, 44, 193, 32);
  addLabel("Credit", "Made by the Quarvel developers", 104, 78);
  auto* comments = new QLabel("Help → User guide describes every window and option.", panel);
  comments->setObjectName("Comments");
  comments->setWordWrap(true);
  comments->setGeometry(16, 104, 273, 32);

  // What the program runs on, as each library names itself.
  auto* libraries = new QLabel(LibraryVersions().join('\n'), panel);
  libraries->setObjectName("LibraryVersions");
  libraries->setTextInteractionFlags(Qt::TextSelectableByMouse);
  libraries->setGeometry(16, 140, 273, 88);
  libraries->setAlignment(Qt::AlignLeft | Qt::AlignTop);

  // A child of the dialog, not the panel: it sits at y = 254, below the panel's end at 245.
  auto* ok = new QPushButton("OK", this);
  ok->setObjectName("OKButton");
  ok->setGeometry(127, 254, 75, 25);
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}

QStringList LibraryVersions() {
  QString fftw = QString::fromUtf8(FftwVersion());
  // Drops the five characters of the prefix, so "fftw-3.3.10" is shown as "FFTW 3.3.10".
  if (fftw.startsWith("fftw-")) fftw = fftw.mid(5);
  // Open MPI's description runs on after its name and version.
  const QString mpi = QString::fromStdString(MpiLibraryVersion()).section('\n', 0, 0).section(',', 0, 0).trimmed();
  return {QString("Qt %1").arg(qVersion()), QString("hypre %1").arg(HypreVersion()), QString("FFTW %1").arg(fftw),
          mpi.isEmpty() ? QString("MPI: unknown") : mpi};
}

}  // namespace quarvel
