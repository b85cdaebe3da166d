// The about box: name, version, purpose, credit, where to read more, and
// the versions of the libraries the program runs on.
#pragma once

#include <QDialog>
#include <QStringList>

namespace quarvel {

class TAboutBox : public QDialog {
  Q_OBJECT
 public:
  explicit TAboutBox(QWidget* parent = nullptr);
};

// "Qt 6.4.2", "hypre 2.26.0", "FFTW 3.3.10-sse2-avx", "Open MPI v4.1.4": the
// versions the libraries state at run time (hypre's from its headers).
QStringList LibraryVersions();

}  // namespace quarvel
