// Qt 6's settings class as Mod Organizer 2 uses it on the INI files the launcher writes: reads
// values as Mod Organizer 2 would see them, saves a file as Mod Organizer 2 saves it, and writes
// values with Qt's own writer. Test-only: the launcher itself never links Qt.
//
//   read FILE KEY...        one JSON object: KEY -> {"type": text|bytes|list|missing|other, ...}
//   set FILE KEY TEXT       sets one text value and saves the whole file through Qt
//   write FILE KEY=VALUE... VALUE is t:<text hex>, b:<bytes hex> or l:<hex>,<hex>,... (a list)
#include <QtCore/QByteArray>
#include <QtCore/QCoreApplication>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QSettings>
#include <QtCore/QStringList>

#include <cstdio>
#include <cstring>

namespace {

QString arg_text(const char* arg) { return QString::fromUtf8(arg); }

QString hex_text(QByteArrayView hex) { return QString::fromUtf8(QByteArray::fromHex(hex.toByteArray())); }

int read(const QString& file, int argc, char** argv) {
  QSettings settings(file, QSettings::IniFormat);
  QJsonObject out;
  for (int i = 0; i < argc; ++i) {
    const QString key = arg_text(argv[i]);
    QJsonObject value;
    const QVariant v = settings.value(key);
    if (!settings.contains(key)) {
      value["type"] = "missing";
    } else if (v.metaType().id() == QMetaType::QByteArray) {
      const QByteArray bytes = v.toByteArray();
      value["type"] = "bytes";
      value["hex"] = QString::fromLatin1(bytes.toHex());
      // Mod Organizer 2 decodes its byte arrays (the game folder) as UTF-8.
      value["utf8"] = QString::fromUtf8(bytes);
    } else if (v.metaType().id() == QMetaType::QString) {
      value["type"] = "text";
      value["text"] = v.toString();
    } else if (v.metaType().id() == QMetaType::QStringList || v.metaType().id() == QMetaType::QVariantList) {
      value["type"] = "list";
      value["items"] = QJsonArray::fromStringList(v.toStringList());
    } else {
      value["type"] = "other";
    }
    out[key] = value;
  }
  const QByteArray json = QJsonDocument(out).toJson(QJsonDocument::Compact);
  std::fwrite(json.constData(), 1, static_cast<size_t>(json.size()), stdout);
  return settings.status() == QSettings::NoError ? 0 : 3;
}

int set(const QString& file, const QString& key, const QString& text) {
  QSettings settings(file, QSettings::IniFormat);
  settings.setValue(key, text);
  settings.sync();
  return settings.status() == QSettings::NoError ? 0 : 3;
}

int write(const QString& file, int argc, char** argv) {
  QSettings settings(file, QSettings::IniFormat);
  for (int i = 0; i < argc; ++i) {
    const QByteArray assignment(argv[i]);
    const qsizetype eq = assignment.indexOf('=');
    if (eq < 0 || assignment.size() < eq + 3 || assignment.at(eq + 2) != ':') return 2;
    const QString key = QString::fromUtf8(assignment.left(eq));
    const char kind = assignment.at(eq + 1);
    const QByteArray body = assignment.mid(eq + 3);
    if (kind == 't') {
      settings.setValue(key, hex_text(body));
    } else if (kind == 'b') {
      settings.setValue(key, QByteArray::fromHex(body));
    } else if (kind == 'l') {
      QStringList items;
      for (const QByteArray& item : body.split(',')) items << hex_text(item);
      settings.setValue(key, items);
    } else {
      return 2;
    }
  }
  settings.sync();
  return settings.status() == QSettings::NoError ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc >= 3 && std::strcmp(argv[1], "read") == 0) return read(arg_text(argv[2]), argc - 3, argv + 3);
  if (argc == 5 && std::strcmp(argv[1], "set") == 0) return set(arg_text(argv[2]), arg_text(argv[3]), arg_text(argv[4]));
  if (argc >= 3 && std::strcmp(argv[1], "write") == 0) return write(arg_text(argv[2]), argc - 3, argv + 3);
  std::fprintf(stderr, "usage: read FILE KEY... | set FILE KEY TEXT | write FILE KEY=VALUE...\n");
  return 2;
}
