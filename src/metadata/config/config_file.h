#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/core/bytes.h"
#include "foundation/core/digest.h"
#include "foundation/core/memory_stream.h"
#include "foundation/files/file_manager.h"
#include "foundation/files/shared_counters.h"
#include "foundation/text/exception.h"
#include "metadata/config/commit_knowledge.h"

namespace brn {

class TBRNFileManager;
class TBRNFileStream;
class TBRNLockManager;
class TBRNLockableConfigObject;

// A commit that failed and could not put the previous root back, while
// what the file's readers take is neither the previous root nor the new one
// throughout (a file, copy or image that cannot be read, or one that
// readers and a later open would take differently): the change may stand
// or not. A file error (600). A caller must not answer it by undoing work
// that follows the root (a table's files), as it does a failed commit: it
// leaves that work where the next open matches it to the root the file
// holds (a table's swap and rename marks), which the update's cancel
// reloads.
class EBRNCommitOutcomeUnknown : public EBRNException {
 public:
  explicit EBRNCommitOutcomeUnknown(const std::string& message) : EBRNException(600, message) {}
};

// Only inside a handler: whether the exception handled is an
// EBRNCommitOutcomeUnknown.
bool HandlingCommitOutcomeUnknown() noexcept;

// Size of the file header; the body starts right after it.
inline constexpr int32_t kConfigFileHeaderSize = 56;

// Keeps one metadata root (the configuration or a database's catalog) in one
// file, shared by sessions and processes through the root's lock file.
//
// File layout (little-endian): signature digest (16 bytes), character-set
// flag (int32, 0), encrypted flag (one byte), encryption digest (16 bytes),
// update counter (int32), reserved int32, body length (int32, a multiple of
// 8), padding up to 56, then the body: the root's stream padded to a multiple
// of 8. An encrypted file holds the 56 header bytes and the body as two
// Blowfish-CBC runs keyed with the encryption digest.
//
// Damage: the reserved int32 holds the CRC-32 register of the body bytes as
// stored (0: none, as in files of older engines), valid for the update
// counter that the writer also puts at offset 49 of the padding (so a CRC
// left behind by a writer that does not keep it is ignored). A body that
// does not match its CRC, is cut short or (without a CRC) fails to load is
// read from the backup copy instead; without a usable backup copy the read
// raises 100 naming the file. A file without a complete header (shorter
// than one, or a header of zeros) whose backup copy exists is read from the
// copy as well, or refused with 100 naming the copy when that is not
// usable. A commit never replaces a good backup copy with a damaged file.
//
// Backup copy: each rewrite first copies the file to it, and a failed
// rewrite copies it back; so whenever the file is damaged or incomplete
// (a writer stopped part way), the copy holds the last committed root. It
// is a file of the file manager in memory too, so that every session sees
// it.
//
// Commit images (file name + ".Commit1" and ".Commit2"): a rewrite writes
// the file without syncing it (the file is the commit point for every
// process that has it open), then the whole new file, from the bytes it
// wrote, into one image and syncs that image alone: the commit stands from
// that one sync. The image it writes is never the one that holds the file
// as the rewrite found it (byte for byte), so the last committed root is
// durable throughout, and the backup copy needs no sync either. When no
// image holds the file (the first rewrite, a writer that stopped between
// its file and its image, a file read from its copy), the backup copy is
// synced first, as the only durable root while the file is written, the
// image written is not the newest sound one, which may hold the last
// committed root while the file is damaged, and the new root's counter
// is put past every sound image's. After a power loss the file may be
// older than the newest sound image, or damaged: the first open puts the
// newest sound image (or the backup copy, when newer) back in its place,
// synced, before it reads; a file that is sound and no older than every
// image is left alone, so files written without images read as before.
// When the image cannot be written or synced, the file itself is synced
// and the commit stands from that sync; the image is deleted (its folder
// synced), as it may read as the new root without being durable, and the
// next rewrite finds no image holding the file. Only when that sync fails
// too does it fail: it puts the image back as it was (or cuts it), so
// that no open takes it for a root, and then the file. An image that can
// be neither put back, deleted nor cut is outranked instead: a commit that
// stands writes the new file into the backup copy as well, synced, which
// keeps the root durable while the next rewrite takes that image for its
// durable copy; a commit that fails puts the previous root back into the
// file under a counter past its own, so that the image reads as older
// than the file at every open. A sound image or copy is one whose
// header is valid and whose body matches its CRC; counters compare as
// written (they wrap from INT32_MAX to 1).
//
// Protocol: readers hold the root's Read lock (their own byte) during a read
// bracket; one updater at a time holds the Transaction lock from BeginUpdate
// to CommitUpdate or CancelUpdate; the Write lock (the whole range) is held
// only while the file is rewritten. Every rewrite raises the update counter,
// and a session that sees it moved at its next Open, BeginRead or
// BeginUpdate reloads the root (collections merge-load, so members keep
// their identity).
//
// A manager belongs to one session and is used by one thread at a time; the
// file stream's critical section serialises the reads and writes of
// sessions of one process that share the file.
class TBRNConfigObjectManager {
 public:
  using THook = std::function<void(TBRNLockableConfigObject*)>;

  // The root, lock manager and file manager are not owned and must outlive
  // the manager.
  TBRNConfigObjectManager(TBRNLockableConfigObject* root, TBRNLockManager* lockManager,
                          TBRNFileManager* fileManager);
  virtual ~TBRNConfigObjectManager();
  TBRNConfigObjectManager(const TBRNConfigObjectManager&) = delete;
  TBRNConfigObjectManager& operator=(const TBRNConfigObjectManager&) = delete;

  TBRNLockableConfigObject* Root;
  TBRNLockManager* LockManager;
  TBRNFileManager* FileManager;
  std::string FileName;
  std::unique_ptr<TBRNFileStream> FileStream;  // nullptr while closed
  std::string BackupFileName;
  TBRNMemoryStream HeaderStream;
  int32_t BodyLength = 0;  // of the header last read or written
  TBRNMemoryStream BodyStream;
  TBRNDigest SignatureDigest;
  int32_t CharacterSetFlag = 0;
  bool Encrypted = false;
  TBRNDigest EncryptionDigest;
  bool Opened = false;
  int32_t ReadCount = 0;
  int32_t UpdateCounter = 0;
  int32_t Reserved = 0;
  bool InUpdate = false;
  THook OnLoadedOrSaved;
  THook OnBeforeLoad;
  THook OnBeforeSave;

  // true when the header was read and the body changed since; reads the body.
  // false for a Transient root.
  virtual bool CheckForChanges();
  virtual std::string GetFileName() const;
  virtual std::string GetBackupFileName() const;
  // 100 through the root: "There is an error in the metadata for the %s %s
  // (%s)".
  [[noreturn]] virtual void RaiseMetadataError(const std::string& message) const;
  // 101 "There was an error updating the %s %s (The file is read-only)".
  [[noreturn]] virtual void RaiseReadOnly() const;
  // Opens the file, or creates it when there is none. A creation that fails
  // leaves no file behind (the partly written one is deleted; a failure of
  // that delete is swallowed and the first error reported), so the next
  // open creates it afresh; an existing file is never deleted here. A file
  // of at most header size whose bytes are all zero and that has no backup
  // copy is one whose creator stopped before writing anything that counts:
  // it is made again. Any other file without a complete header is read
  // from its backup copy (see Damage above) or, without one, refused with
  // 100 naming the file and left alone.
  virtual void OpenFile();
  virtual void CloseFile();
  // The engine's signature and encryption settings, from the subclass.
  virtual void GetSignatureDigest(TBRNDigest& digest) = 0;
  // The digest matches the engine's current or default signature.
  virtual bool IsSignatureValid(const TBRNDigest& digest) = 0;
  virtual bool IsEncrypted() = 0;
  virtual void GetEncryptionDigest(TBRNDigest& digest) = 0;

  // Fills the digests and the encryption settings; the owner calls it after
  // setting the names.
  void InitializeHeader();
  void ReadHeader();
  void ValidateHeader();
  void ReadBody();
  void WriteBody();
  void WriteHeader();

  void Open();
  void Close();
  void BeginRead();
  void EndRead();
  // True when no session of any process has written the file since this
  // manager last looked at it under a lock: a BeginRead would find nothing
  // to load. One shared counter read, no system call; false whenever that
  // cannot be known (no shared counter, never looked, a failed look), so a
  // caller that gets false takes BeginRead as before. Only a shortcut for
  // callers that want the file's latest state and hold no lock of it.
  bool KnownCurrent();
  void BeginUpdate();
  // Writes the root when it was modified (keeping the previous file as the
  // backup copy); it is committed, and durable, once its commit image or,
  // failing that, the file is synced (see Commit images above). A failure
  // before that puts the previous file back and passes the error on,
  // leaving the update open for CancelUpdate. When putting it back fails
  // too, the commit reads which root the file's readers (and a later open)
  // now take: the new one, and it reports success (the root stands for
  // every reader, durable once the system writes the file back); the
  // previous one, and it passes the error on; anything else, and it raises
  // EBRNCommitOutcomeUnknown, the update left open as on a failure.
  //
  // committed, when given, runs once the commit is durable (or nothing was
  // to be written) and before the Transaction lock goes: no other updater
  // of any process can change the root meanwhile. It is for clean-up that
  // must follow the commit and must not meet another updater's work, as
  // the deletes of a dropped object's files, which a new object of the
  // same name would otherwise get before them. An error of it ends the
  // update all the same and reaches the caller, the commit standing.
  void CommitUpdate(const std::function<void()>& committed = nullptr);
  void CancelUpdate();
  void MakeBackupCopy();
  void RestoreFromBackup();
  void DeleteBackup();
  // Keeps a backup copy of the open file, closes and deletes it (under the
  // name it was opened under), then its commit images. A failure of any step reaches the caller: a
  // failed backup copy leaves the file open and in place, a failed close or delete leaves it in
  // place with its backup copy. On a file that is not open: std::logic_error, nothing done.
  void DeleteFile();
  // slot 0 or 1. Beside the file as last opened (the file's own name before
  // any open): the images go through the same file manager as the file,
  // and GetFileName may answer another folder once the file is open.
  std::string GetCommitImageName(int32_t slot) const;
  // Deletes both commit images that exist; a failure reaches the caller.
  // The next commit then looks for an image holding the file again.
  void DeleteCommitImages();

 private:
  struct THeaderFields;
  // Missing: no file; Unfinished: at most header size and all zero bytes;
  // Incomplete: otherwise shorter than a header or with a header of zeros;
  // Present: anything else.
  enum class TFileState : uint8_t { Missing, Unfinished, Incomplete, Present };

  TFileState fileState(const std::string& name);
  // Creates the file and writes the root to it, under the Write lock; the
  // caller holds the Transaction lock. A failure deletes the file again.
  void createFile(const std::string& name);

  // Parses 56 header bytes; decrypts them first when decrypt is set.
  THeaderFields parseHeader(const uint8_t* bytes, bool decrypt);
  // The header fields of a file's first bytes as this engine reads them,
  // choosing the plain or the decrypted form.
  THeaderFields readHeaderFields(const uint8_t* bytes);
  void validateFields(const THeaderFields& fields);
  // Reads length body bytes at offset 56 of stream into BodyStream; false
  // with reason when the file is too short or the CRC does not match.
  bool readBodyBytes(TBRNFileStream& stream, const THeaderFields& fields, std::string& reason);
  // Decrypts BodyStream when encrypted and loads the root from it.
  void loadRootFromBody();
  // Loads the root from the backup copy after the file's body turned out
  // damaged (reason); raises 100 naming the file when that is impossible.
  void loadFromBackup(const std::string& reason);
  // The whole backup copy; false when there is none or it cannot be read.
  bool readBackup(TBRNBytes& bytes);
  // Whether the bytes of a whole file carry a readable header and a body
  // that matches its CRC (or carries none).
  bool fileBytesLookSound(const TBRNBytes& bytes);

  // Whether the open file has the length of bytes and begins with their
  // header (the update counter and the body's CRC among it).
  bool fileStartsAs(const TBRNBytes& bytes);
  // The steps of CommitUpdate's write, under the Write lock; a failure of
  // any forgets what this manager knew of its files.
  struct TCommit;
  enum class TStanding : uint8_t { Previous, Next, Unknown };
  void writeCommit();
  // The file as it stands: known from the last commit, or read whole.
  void findPrevious(TCommit& commit);
  // The image this commit writes, and what it holds now.
  void chooseTarget(TCommit& commit);
  // The file as found written into the backup copy (synced when no image
  // holds it).
  void keepPreviousInBackup(TCommit& commit);
  // The new file built in commitBytes_.
  void buildNext(TCommit& commit);
  // The file written, then the image synced (or the file, when the image
  // fails).
  void writeFileAndImage(TCommit& commit);
  // After a failed write: the image and the file put back as the commit
  // found them; which root stands when that fails.
  TStanding takeBack(const TCommit& commit);
  // Which root the sessions that have the file open and an open after them
  // take: the new one in commitBytes_, previous, or not the same one.
  TStanding rootStanding(const TBRNBytes& previous) noexcept;
  void noteCommit(TCommit& commit);

  // WriteHeader, syncing the file only when flush is set.
  void writeHeader(bool flush);
  // The root serialised into BodyStream as stored (padded, encrypted),
  // BodyLength and the CRC the next header carries set. Returns whether
  // the file's header as it stands has a CRC (see writePreparedBody).
  // previous, when given, is a whole file the new one is compared with,
  // page by page: bodySame_ marks the pages both hold alike, and when
  // crcsHold (previous is the image of this manager's last commit) their
  // CRCs are taken from chunkCRCs_ instead of computed again.
  bool prepareBody(const TBRNBytes* previous = nullptr, bool crcsHold = false);
  // BodyStream's body written to the file; in place when inPlace.
  void writePreparedBody(bool inPlace);
  // The next header (the update counter advanced) built into HeaderStream.
  void prepareHeader();
  void writePreparedHeader(bool flush);
  // The backup copy of the file's bytes written (nullptr: a damaged file
  // kept the old copy), not yet synced. old, when given, is what the copy
  // holds: only the pages that differ from it are written over it. sound:
  // the bytes are known to be a sound file (this manager wrote them), so
  // their CRC is not checked again.
  // same, when given, marks the pages known alike in bytes and old, which
  // are not compared.
  std::unique_ptr<TBRNFileStream> writeBackupCopy(const TBRNBytes& bytes,
                                                  const TBRNBytes* old = nullptr,
                                                  bool sound = false,
                                                  const std::vector<uint8_t>* same = nullptr);

  struct TImage {
    bool Exists = false;  // read whole
    bool Sound = false;
    int32_t Counter = 0;  // of a sound image
    TBRNBytes Bytes;
  };
  // The whole file; not sound when missing or unreadable.
  TImage readImage(const std::string& name);
  // The slot of the commit image that holds exactly the sound bytes; -1
  // when none does.
  int32_t imageHolding(const TBRNBytes& bytes);
  // The slot of the sound image with the newest counter, that counter in
  // counter; -1 when none is.
  int32_t newestImage(int32_t& counter);
  // bytes written whole into the image (over what it is known to hold,
  // only the pages that differ) and synced (with the folder when the image
  // is new). The image is unknown from the first write on. same, when
  // given, marks the pages the known image holds alike with bytes.
  void writeCommitImage(int32_t slot, const TBRNBytes& bytes,
                        const std::vector<uint8_t>* same = nullptr);
  // The file synced; false when the sync failed with the file error (which
  // is dropped: the caller unwinds another).
  bool syncFileQuietly();
  // After a failed image write: the image as before (synced), or deleted
  // when before holds none (the folder synced); when that fails, cut to
  // nothing. Failures are swallowed (the caller is handling the image's
  // own error). False when the image may still read as the commit's root:
  // it could be neither written over, deleted nor cut, or its delete may
  // not last (the folder sync failed).
  // before is nullptr when the image held nothing before the commit.
  bool putBackCommitImage(int32_t slot, const TBRNBytes* before) noexcept;
  // The backup copy put back in the file's place (RestoreFromBackup); when
  // outrank is set, under the update counter after this manager's, so that
  // an image of the failed rewrite that could not be put back reads as
  // older than the file.
  void restoreFromBackup(bool outrank);
  // bytes written into the backup copy and synced: the root durable there
  // while an image that reads as the file is not. Failures are swallowed
  // (the commit stands on the file's own sync).
  void keepInBackupQuietly(const TBRNBytes& bytes) noexcept;
  // Whether the file name begins with a header whose update counter is
  // newer than counter (a header that reads so need not be sound).
  bool imageHeaderNewerThan(const std::string& name, int32_t counter);
  // What the file must take after a power loss: true with the newest sound
  // image (or the newer backup copy) when the file is damaged or older.
  bool findNewerImage(TBRNBytes& bytes);
  // At open: puts that root in the file's place, synced, under the
  // Transaction and Write locks.
  void recoverFromCommitImages();

  // What this manager knows its file, images and backup copy hold from
  // its last commit (see TBRNCommitKnowledge); forgotten whole by every
  // commit that does not end as planned.
  TBRNCommitKnowledge knowledge_;
  // The handle of each image this manager last wrote, kept between its
  // commits (see TBRNKeptHandle: it holds no share lock while kept, and a
  // commit takes it up only while the image's name still leads to it).
  TBRNKeptHandle imageHandles_[2];
  // Buffers a commit reads the file into and builds the new file in; kept
  // between commits, so that a commit neither allocates nor zero-fills
  // buffers the size of the file.
  TBRNBytes fileBytes_;
  TBRNBytes commitBytes_;
  // The CRC-32 (as zlib gives it) of the body bytes in each page of the
  // file last prepared, from which the body's is combined, so that a page
  // that the next body holds alike needs no CRC again (when the knowledge
  // says they are the committed image's).
  std::vector<uint32_t> chunkCRCs_;
  // The pages (1: alike) that the last prepareBody found the new file to
  // hold as the previous one in their body bytes.
  std::vector<uint8_t> bodySame_;

  uint32_t bodyChecksum_ = 0;  // of the body last written
  // The header last read came from the backup copy, and so does the body.
  bool headerFromBackup_ = false;
  // The name OpenFile last opened (or made) the file under; empty before.
  std::string openedFileName_;

 private:
  // The shared counter every writer of the file advances under the Write
  // lock before it writes, and its value when this manager last read the
  // header under a lock (valid only while seenValid_).
  TBRNChangeSequence& changeSequence();
  TBRNChangeSequence changes_;
  bool changesLooked_ = false;
  uint64_t seenChanges_ = 0;
  bool seenValid_ = false;
};

}  // namespace brn
