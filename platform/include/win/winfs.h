// Win32 files, directories and drives over the simulated host's Linux
// folders.
//
// Names.  A drive letter is a link in the host directory
// ("dosdevices/c:" -> a Linux folder; C: defaults to the host's "drive_c"),
// a UNC name "\\server\share\..." goes through the host's share table, and
// this computer's name (or "localhost") also serves the administrative
// shares "\\NAME\c$" of its drives (see hostMapDrive and hostMapShare in
// orva/host.h).  Both separators are accepted; "." and ".." are resolved, a
// segment's single trailing dot and the last segment's trailing dots and
// blanks are dropped, and relative names start from the current directory
// of their drive.  "\\?\" and "\\?\UNC\" names are taken literally.  Names
// are found without regard to case, as on NTFS; a new name keeps the case
// it was given.  The device "NUL" (in any folder) is the empty device.
//
// Limits.  An A function's name of MAX_PATH or more characters gives
// ERROR_FILENAME_EXCED_RANGE (206).  A W function's full name of MAX_PATH or
// more characters gives ERROR_PATH_NOT_FOUND (3), and a directory to create
// of more than MAX_PATH - 12 characters 206, unless the name has the "\\?\"
// prefix, which allows 32,767 characters (Linux itself stops at 4,096 bytes
// of UTF-8 per path and 255 per name: 206 beyond).  Characters Windows
// forbids in names (< > : " | ? * and controls) give ERROR_INVALID_NAME.
// Unknown drive: ERROR_PATH_NOT_FOUND; a drive whose folder is missing:
// ERROR_NOT_READY; unknown server: ERROR_BAD_NETPATH; unknown share:
// ERROR_BAD_NET_NAME.
//
// Attributes.  DIRECTORY comes from the file's kind; READONLY from the
// stored attributes or a file without the owner's write bit (setting it
// clears the write bits); the others (HIDDEN, SYSTEM, ARCHIVE, TEMPORARY,
// OFFLINE, NOT_CONTENT_INDEXED, COMPRESSED, ENCRYPTED, SPARSE_FILE,
// REPARSE_POINT) and the creation time are kept in the extended attribute
// "user.orva.attr", or in the host's side table where the file system has
// no user extended attributes.  A file without stored attributes is
// ARCHIVE.  Read-only files cannot be opened for writing or deleted
// (ERROR_ACCESS_DENIED), also when the process runs as root.  Last-access
// and last-write times are the Linux ones; all file times are shifted by the
// host clock's offset like the system time.
//
// Sharing.  Share modes are enforced among all handles of the host's
// processes (a lock file per open file in the host directory, with open
// file description locks): an open whose access or sharing conflicts with
// another handle gives ERROR_SHARING_VIOLATION (32).  DeleteFile, MoveFile
// and RemoveDirectory need delete sharing from the handles open on the
// source.  Deleting a file that is open with FILE_SHARE_DELETE removes its
// name at once (Windows keeps it until the last close).
//
// Short names.  A name that is not a valid 8.3 name has a generated one
// ("LONGFI~1.TXT"): numbered in the order of the long names among the
// directory's names of the same stem, so it stays the same while those do.
// Lookups and wildcards match short names too, as Windows does.
//
// Personality.  Under the Windows 95 and 98 personalities the W functions
// and MoveFileEx fail with ERROR_CALL_NOT_IMPLEMENTED, as they do there,
// and new drives report "FAT" instead of "NTFS".
//
// Fault injection: every function first asks hostFaultHit with its name
// without the A/W suffix ("CreateFile", "ReadFile", "MoveFileEx",
// "FindFirstFile", "GetFileAttributesEx", "DeviceIoControl", ...).
#pragma once
#include <stdio.h>
#include "wintypes.h"

// ---- access, sharing, disposition, attributes, flags ----
#define GENERIC_READ    0x80000000u
#define GENERIC_WRITE   0x40000000u
#define GENERIC_EXECUTE 0x20000000u
#define GENERIC_ALL     0x10000000u
#define DELETE          0x00010000u
#define READ_CONTROL    0x00020000u
#define WRITE_DAC       0x00040000u
#define WRITE_OWNER     0x00080000u
#ifndef SYNCHRONIZE
#define SYNCHRONIZE     0x00100000L
#endif
#define STANDARD_RIGHTS_REQUIRED 0x000F0000u
#define STANDARD_RIGHTS_READ     READ_CONTROL
#define STANDARD_RIGHTS_WRITE    READ_CONTROL
#define STANDARD_RIGHTS_EXECUTE  READ_CONTROL
#define ACCESS_SYSTEM_SECURITY   0x01000000u
#define MAXIMUM_ALLOWED          0x02000000u

#define FILE_READ_DATA        0x0001
#define FILE_LIST_DIRECTORY   0x0001
#define FILE_WRITE_DATA       0x0002
#define FILE_ADD_FILE         0x0002
#define FILE_APPEND_DATA      0x0004
#define FILE_ADD_SUBDIRECTORY 0x0004
#define FILE_READ_EA          0x0008
#define FILE_WRITE_EA         0x0010
#define FILE_EXECUTE          0x0020
#define FILE_TRAVERSE         0x0020
#define FILE_DELETE_CHILD     0x0040
#define FILE_READ_ATTRIBUTES  0x0080
#define FILE_WRITE_ATTRIBUTES 0x0100
#define FILE_ALL_ACCESS       (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x1FF)
#define FILE_GENERIC_READ \
  (STANDARD_RIGHTS_READ | FILE_READ_DATA | FILE_READ_ATTRIBUTES | FILE_READ_EA | SYNCHRONIZE)
#define FILE_GENERIC_WRITE                                                                      \
  (STANDARD_RIGHTS_WRITE | FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA | FILE_APPEND_DATA | \
   SYNCHRONIZE)
#define FILE_GENERIC_EXECUTE (STANDARD_RIGHTS_EXECUTE | FILE_READ_ATTRIBUTES | FILE_EXECUTE | SYNCHRONIZE)

#define FILE_SHARE_READ   0x00000001
#define FILE_SHARE_WRITE  0x00000002
#define FILE_SHARE_DELETE 0x00000004

#define CREATE_NEW        1
#define CREATE_ALWAYS     2
#define OPEN_EXISTING     3
#define OPEN_ALWAYS       4
#define TRUNCATE_EXISTING 5

#define FILE_ATTRIBUTE_READONLY            0x00000001
#define FILE_ATTRIBUTE_HIDDEN              0x00000002
#define FILE_ATTRIBUTE_SYSTEM              0x00000004
#define FILE_ATTRIBUTE_DIRECTORY           0x00000010
#define FILE_ATTRIBUTE_ARCHIVE             0x00000020
#define FILE_ATTRIBUTE_DEVICE              0x00000040
#define FILE_ATTRIBUTE_NORMAL              0x00000080
#define FILE_ATTRIBUTE_TEMPORARY           0x00000100
#define FILE_ATTRIBUTE_SPARSE_FILE         0x00000200
#define FILE_ATTRIBUTE_REPARSE_POINT       0x00000400
#define FILE_ATTRIBUTE_COMPRESSED          0x00000800
#define FILE_ATTRIBUTE_OFFLINE             0x00001000
#define FILE_ATTRIBUTE_NOT_CONTENT_INDEXED 0x00002000
#define FILE_ATTRIBUTE_ENCRYPTED           0x00004000

#define FILE_FLAG_WRITE_THROUGH      0x80000000u
#define FILE_FLAG_OVERLAPPED         0x40000000u
#define FILE_FLAG_NO_BUFFERING       0x20000000u
#define FILE_FLAG_RANDOM_ACCESS      0x10000000u
#define FILE_FLAG_SEQUENTIAL_SCAN    0x08000000u
#define FILE_FLAG_DELETE_ON_CLOSE    0x04000000u
#define FILE_FLAG_BACKUP_SEMANTICS   0x02000000u
#define FILE_FLAG_POSIX_SEMANTICS    0x01000000u
#define FILE_FLAG_OPEN_REPARSE_POINT 0x00200000u
#define FILE_FLAG_OPEN_NO_RECALL     0x00100000u

#define INVALID_FILE_ATTRIBUTES  ((DWORD)-1)
#define INVALID_FILE_SIZE        ((DWORD)0xFFFFFFFF)
#define INVALID_SET_FILE_POINTER ((DWORD)-1)

#define FILE_BEGIN   0
#define FILE_CURRENT 1
#define FILE_END     2

#define FILE_TYPE_UNKNOWN 0x0000
#define FILE_TYPE_DISK    0x0001
#define FILE_TYPE_CHAR    0x0002
#define FILE_TYPE_PIPE    0x0003
#define FILE_TYPE_REMOTE  0x8000

#define MOVEFILE_REPLACE_EXISTING   0x00000001
#define MOVEFILE_COPY_ALLOWED       0x00000002
#define MOVEFILE_DELAY_UNTIL_REBOOT 0x00000004
#define MOVEFILE_WRITE_THROUGH      0x00000008

// ---- records ----
struct WIN32_FIND_DATAA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;  // reparse tag when REPARSE_POINT is set
  DWORD dwReserved1;
  CHAR cFileName[MAX_PATH];
  CHAR cAlternateFileName[14];
};
struct WIN32_FIND_DATAW {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  WCHAR cFileName[MAX_PATH];
  WCHAR cAlternateFileName[14];
};
typedef WIN32_FIND_DATAA* LPWIN32_FIND_DATAA;
typedef WIN32_FIND_DATAW* LPWIN32_FIND_DATAW;
typedef WIN32_FIND_DATAA* PWIN32_FIND_DATAA;
typedef WIN32_FIND_DATAW* PWIN32_FIND_DATAW;

enum GET_FILEEX_INFO_LEVELS { GetFileExInfoStandard, GetFileExMaxInfoLevel };
struct WIN32_FILE_ATTRIBUTE_DATA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
};
typedef WIN32_FILE_ATTRIBUTE_DATA* LPWIN32_FILE_ATTRIBUTE_DATA;

struct BY_HANDLE_FILE_INFORMATION {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD dwVolumeSerialNumber;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD nNumberOfLinks;
  DWORD nFileIndexHigh;  // the Linux inode number
  DWORD nFileIndexLow;
};
typedef BY_HANDLE_FILE_INFORMATION* LPBY_HANDLE_FILE_INFORMATION;

// ---- open, read, write, position ----
// Dispositions: CREATE_NEW fails with ERROR_FILE_EXISTS (80) on an existing
// name; CREATE_ALWAYS and OPEN_ALWAYS succeed on one with GetLastError
// ERROR_ALREADY_EXISTS (183), else 0; OPEN_EXISTING and TRUNCATE_EXISTING
// (which needs write access, else 87) give ERROR_FILE_NOT_FOUND (2), or
// ERROR_PATH_NOT_FOUND (3) when a folder on the way is missing.
// CREATE_ALWAYS and TRUNCATE_EXISTING refuse (5) a file that is HIDDEN or
// SYSTEM unless the same attributes are asked for, and (1224,
// ERROR_USER_MAPPED_FILE) one with a view mapped in this process (views of
// other processes are not seen).  A directory opens
// only with FILE_FLAG_BACKUP_SEMANTICS (else 5); ACCESS_SYSTEM_SECURITY
// needs SeSecurityPrivilege enabled (else 1314).  A new file gets the
// asked attributes plus ARCHIVE.  FILE_FLAG_DELETE_ON_CLOSE removes the file
// when its last handle closes.  A template handle gives a new file its
// attributes.  FILE_FLAG_OVERLAPPED is accepted; I/O stays synchronous.
HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD disposition,
                   DWORD flagsAndAttributes, HANDLE templateFile);
HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD disposition,
                   DWORD flagsAndAttributes, HANDLE templateFile);
// ReadFile, WriteFile and FlushFileBuffers (winfile.h) work on these
// handles too: at the end of a file ReadFile reads 0 bytes and succeeds; a
// handle without read (write) access gives ERROR_ACCESS_DENIED; a directory
// handle ERROR_INVALID_FUNCTION; a full disk ERROR_DISK_FULL.

// The new position's low part (high part in *high when given), or
// INVALID_SET_FILE_POINTER with ERROR_NEGATIVE_SEEK (131) before the start,
// ERROR_INVALID_PARAMETER for a position of 4 GB or more without `high`,
// ERROR_INVALID_HANDLE.  On success with `high` the last error is 0, so a
// low part of 0xFFFFFFFF can be told from a failure.
DWORD SetFilePointer(HANDLE h, LONG distance, PLONG high, DWORD method);
BOOL SetFilePointerEx(HANDLE h, LARGE_INTEGER distance, PLARGE_INTEGER newPosition, DWORD method);
// Cuts or extends the file at the current position (write access, else 5;
// cutting a file with a view mapped in this process gives 1224).
BOOL SetEndOfFile(HANDLE h);
// Low part, high part in *high; INVALID_FILE_SIZE with the error, or with
// last error 0 when that is the real low part.
DWORD GetFileSize(HANDLE h, LPDWORD high);
BOOL GetFileSizeEx(HANDLE h, PLARGE_INTEGER size);
// FILE_TYPE_DISK for files and directories, FILE_TYPE_CHAR for consoles and
// character devices, FILE_TYPE_PIPE for pipes and sockets.
DWORD GetFileType(HANDLE h);
BOOL GetFileInformationByHandle(HANDLE h, LPBY_HANDLE_FILE_INFORMATION info);
// Null or zero times are left unchanged.  Setting needs
// FILE_WRITE_ATTRIBUTES (else 5).
BOOL GetFileTime(HANDLE h, LPFILETIME creation, LPFILETIME lastAccess, LPFILETIME lastWrite);
BOOL SetFileTime(HANDLE h, const FILETIME* creation, const FILETIME* lastAccess, const FILETIME* lastWrite);

// ---- names ----
// A read-only file gives 5, a directory 5, a file with a view mapped in
// this process 5, a file open without delete sharing 32.
BOOL DeleteFileA(LPCSTR name);
BOOL DeleteFileW(LPCWSTR name);
// ERROR_ALREADY_EXISTS (183) for an existing name, 3 without the parent.
BOOL CreateDirectoryA(LPCSTR name, LPSECURITY_ATTRIBUTES sa);
BOOL CreateDirectoryW(LPCWSTR name, LPSECURITY_ATTRIBUTES sa);
// ERROR_DIR_NOT_EMPTY (145); ERROR_DIRECTORY (267) for a file; 5 for a
// read-only directory or a drive's root; 32 for the current directory or
// one open without delete sharing.
BOOL RemoveDirectoryA(LPCSTR name);
BOOL RemoveDirectoryW(LPCWSTR name);
// MoveFile fails with ERROR_ALREADY_EXISTS on an existing target.  With
// MOVEFILE_REPLACE_EXISTING a file target is replaced (a directory, a
// read-only or an open target gives 5).  Between drives on different Linux
// file systems: ERROR_NOT_SAME_DEVICE (17) unless MOVEFILE_COPY_ALLOWED
// (files only).  MOVEFILE_DELAY_UNTIL_REBOOT (not with COPY_ALLOWED) only
// records the move (to null or "": a delete) in the registry value
// HKLM\SYSTEM\CurrentControlSet\Control\Session Manager
// "PendingFileRenameOperations" (REG_MULTI_SZ pairs "\??\source",
// "[!]\??\target" or "", "!" meaning replace), applied in order by
// hostReboot; only administrators may add to it (else 5).  A name that
// differs from the source only in case renames it.
BOOL MoveFileA(LPCSTR from, LPCSTR to);
BOOL MoveFileW(LPCWSTR from, LPCWSTR to);
BOOL MoveFileExA(LPCSTR from, LPCSTR to, DWORD flags);
BOOL MoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags);
// Copies data (holes stay holes), the named streams, the security
// descriptor, the reparse data, attributes (plus ARCHIVE) and the
// last-write time; the copy gets its own creation time and no object id.
// failIfExists: ERROR_FILE_EXISTS on an existing target; otherwise a
// read-only, hidden or system target gives 5.
BOOL CopyFileA(LPCSTR from, LPCSTR to, BOOL failIfExists);
BOOL CopyFileW(LPCWSTR from, LPCWSTR to, BOOL failIfExists);

// ---- directory search ----
// Windows wildcards: '*' any run, '?' one character (none at a dot or the
// end), "*.*" everything, a trailing '.' matches names without an extension
// ("*." or "name."), ".*" matches the empty extension too.  Non-root
// directories list "." and ".." first; the rest come in NTFS order (by the
// upper-cased name).  No match: ERROR_FILE_NOT_FOUND (2); missing folder: 3;
// a file as the folder: ERROR_DIRECTORY (267); FindNextFile at the end:
// ERROR_NO_MORE_FILES (18).  The A records carry the names in the file API
// code page (unmappable characters as '?'); dwReserved0 is the reparse tag
// of an entry with REPARSE_POINT.  A folder that is a mount point is listed
// as its target's contents.
HANDLE FindFirstFileA(LPCSTR pattern, LPWIN32_FIND_DATAA data);
HANDLE FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data);
BOOL FindNextFileA(HANDLE find, LPWIN32_FIND_DATAA data);
BOOL FindNextFileW(HANDLE find, LPWIN32_FIND_DATAW data);
BOOL FindClose(HANDLE find);

// ---- attributes ----
// INVALID_FILE_ATTRIBUTES with 2 or 3.
DWORD GetFileAttributesA(LPCSTR name);
DWORD GetFileAttributesW(LPCWSTR name);
// Sets READONLY, HIDDEN, SYSTEM, ARCHIVE, TEMPORARY, OFFLINE and
// NOT_CONTENT_INDEXED (NORMAL alone clears them); the other bits are
// ignored as on Windows (compression, sparseness and encryption have their
// own calls; hostSetFileAttributes sets any).
BOOL SetFileAttributesA(LPCSTR name, DWORD attributes);
BOOL SetFileAttributesW(LPCWSTR name, DWORD attributes);
BOOL GetFileAttributesExA(LPCSTR name, GET_FILEEX_INFO_LEVELS level, LPVOID info);
BOOL GetFileAttributesExW(LPCWSTR name, GET_FILEEX_INFO_LEVELS level, LPVOID info);

// ---- full names, current directory, temporary files ----
// Length without the terminator, or the size needed with it when `size` is
// too small; *filePart (when given) points at the last segment in buf, or
// is null when the name ends in a separator.  The name need not exist and
// its characters are not checked; "\\?\" names come back as given, drive
// letters upper-cased.
DWORD GetFullPathNameA(LPCSTR name, DWORD size, LPSTR buf, LPSTR* filePart);
DWORD GetFullPathNameW(LPCWSTR name, DWORD size, LPWSTR buf, LPWSTR* filePart);
// The process starts in the Windows name of its Linux directory when that
// lies on a drive, else in "C:\".  Each drive keeps its own current
// directory for "X:name" names.  Setting it also changes the Linux current
// directory; a missing directory gives 2, a file 267.
DWORD GetCurrentDirectoryA(DWORD size, LPSTR buf);
DWORD GetCurrentDirectoryW(DWORD size, LPWSTR buf);
BOOL SetCurrentDirectoryA(LPCSTR name);
BOOL SetCurrentDirectoryW(LPCWSTR name);
// TMP, then TEMP (when they hold a Windows name), else "C:\TEMP\" (made on
// first use), always with a trailing backslash.
DWORD GetTempPathA(DWORD size, LPSTR buf);
DWORD GetTempPathW(DWORD size, LPWSTR buf);
// "<path>\<first 3 of prefix><XXXX>.tmp" (upper-case hex).  unique 0: a new
// number is chosen and the empty file created; otherwise only the name is
// made.  Returns the number used, 0 on failure (267 for a missing folder).
// buf holds MAX_PATH characters.
UINT GetTempFileNameA(LPCSTR path, LPCSTR prefix, UINT unique, LPSTR buf);
UINT GetTempFileNameW(LPCWSTR path, LPCWSTR prefix, UINT unique, LPWSTR buf);
// The 8.3 form of an existing name, and back.  Lengths as GetFullPathName.
DWORD GetShortPathNameA(LPCSTR name, LPSTR buf, DWORD size);
DWORD GetShortPathNameW(LPCWSTR name, LPWSTR buf, DWORD size);
DWORD GetLongPathNameA(LPCSTR name, LPSTR buf, DWORD size);
DWORD GetLongPathNameW(LPCWSTR name, LPWSTR buf, DWORD size);

// The A functions take and give names in the ANSI code page, or the OEM one
// after SetFileApisToOEM (per process).
void SetFileApisToOEM();
void SetFileApisToANSI();
BOOL AreFileApisANSI();

// Critical-error boxes do not exist here; the mode is kept and returned.
#define SEM_FAILCRITICALERRORS     0x0001
#define SEM_NOGPFAULTERRORBOX      0x0002
#define SEM_NOALIGNMENTFAULTEXCEPT 0x0004
#define SEM_NOOPENFILEERRORBOX     0x8000
UINT SetErrorMode(UINT mode);

// MS-DOS date (bits 15-9 year-1980, 8-5 month, 4-0 day) and time (15-11
// hours, 10-5 minutes, 4-0 seconds/2), no time zone involved.
BOOL FileTimeToDosDateTime(const FILETIME* ft, LPWORD dosDate, LPWORD dosTime);
BOOL DosDateTimeToFileTime(WORD dosDate, WORD dosTime, LPFILETIME ft);

// The C run-time's directory creation over CreateDirectoryA: 0, or -1 with
// errno EEXIST or ENOENT.
int _mkdir(const char* dir);

// The C run-time's stream open over CreateFileA: the name goes through the
// drive links, shares and current directory like every other file name,
// and the stream reads, writes and seeks through the handle, so the
// layer's share modes, attributes and errors hold.  fopen(name, mode) on
// Windows is _fsopen(name, mode, _SH_DENYNO).  Modes "r", "w", "a", each
// with "+"; "b" and "t" are accepted and both keep the bytes as written;
// "x" with "w" fails on an existing file.  "a" writes every piece at the
// end of the file, also between processes.  Null with errno (ENOENT for a
// missing file, folder, drive or share; EACCES for a denied or refused
// open, a directory or a sharing conflict; EEXIST; EINVAL for a bad mode
// or share flag; EMFILE; ENOSPC) and the Win32 error as the last error.
#define _SH_DENYRW 0x10
#define _SH_DENYWR 0x20
#define _SH_DENYRD 0x30
#define _SH_DENYNO 0x40
FILE* _fsopen(const char* name, const char* mode, int shflag);

// ---- drives and volumes ----
#define DRIVE_UNKNOWN     0
#define DRIVE_NO_ROOT_DIR 1
#define DRIVE_REMOVABLE   2
#define DRIVE_FIXED       3
#define DRIVE_REMOTE      4
#define DRIVE_CDROM       5
#define DRIVE_RAMDISK     6

#define FILE_CASE_SENSITIVE_SEARCH    0x00000001
#define FILE_CASE_PRESERVED_NAMES     0x00000002
#define FILE_UNICODE_ON_DISK          0x00000004
#define FILE_PERSISTENT_ACLS          0x00000008
#define FILE_FILE_COMPRESSION         0x00000010
#define FILE_VOLUME_QUOTAS            0x00000020
#define FILE_SUPPORTS_SPARSE_FILES    0x00000040
#define FILE_SUPPORTS_REPARSE_POINTS  0x00000080
#define FILE_SUPPORTS_REMOTE_STORAGE  0x00000100
#define FILE_VOLUME_IS_COMPRESSED     0x00008000
#define FILE_SUPPORTS_OBJECT_IDS      0x00010000
#define FILE_SUPPORTS_ENCRYPTION      0x00020000
#define FILE_NAMED_STREAMS            0x00040000
#define FILE_READ_ONLY_VOLUME         0x00080000

// A root ("C:\", "\\server\share\"; null: the current drive).  An unknown
// letter or a name that is not a root gives DRIVE_NO_ROOT_DIR.
UINT GetDriveTypeA(LPCSTR root);
UINT GetDriveTypeW(LPCWSTR root);
// Bit 0 for A: ...
DWORD GetLogicalDrives();
// "C:\", "Z:\", ... each ended by a NUL and one more NUL at the end; the
// length without that last NUL, or the size needed with it when too small.
DWORD GetLogicalDriveStringsA(DWORD size, LPSTR buf);
DWORD GetLogicalDriveStringsW(DWORD size, LPWSTR buf);
// root must end in a backslash (else ERROR_INVALID_NAME) and be a root: a
// drive's, a share's, a volume name or a mount point (ERROR_DIR_NOT_ROOT,
// 144, for another folder).  File system "NTFS" (flags 0x1F on NT 4.0,
// 0x700FF on 2000) unless the host set another one ("FAT": 0x6); maximum
// component length 255 unless the host set another.  A buffer too small for
// the label or the file-system name gives ERROR_BAD_LENGTH.
BOOL GetVolumeInformationA(LPCSTR root, LPSTR volumeName, DWORD volumeNameSize, LPDWORD serial,
                           LPDWORD maxComponentLength, LPDWORD fileSystemFlags, LPSTR fileSystemName,
                           DWORD fileSystemNameSize);
BOOL GetVolumeInformationW(LPCWSTR root, LPWSTR volumeName, DWORD volumeNameSize, LPDWORD serial,
                           LPDWORD maxComponentLength, LPDWORD fileSystemFlags, LPWSTR fileSystemName,
                           DWORD fileSystemNameSize);
// From the Linux file system's statvfs (or the sizes the host set): 512-byte
// sectors, clusters of the file system's fragment size, counts capped at
// 0xFFFFFFFF.  GetDiskFreeSpace takes a root (a mount point is one), the Ex
// form any folder; both report the volume a mount point leads to.
// "kernel32.dll" exports GetDiskFreeSpaceExA for run-time lookups, which
// hostHideFunction can take away.
BOOL GetDiskFreeSpaceA(LPCSTR root, LPDWORD sectorsPerCluster, LPDWORD bytesPerSector, LPDWORD freeClusters,
                       LPDWORD totalClusters);
BOOL GetDiskFreeSpaceW(LPCWSTR root, LPDWORD sectorsPerCluster, LPDWORD bytesPerSector, LPDWORD freeClusters,
                       LPDWORD totalClusters);
BOOL GetDiskFreeSpaceExA(LPCSTR dir, PULARGE_INTEGER freeToCaller, PULARGE_INTEGER total,
                         PULARGE_INTEGER totalFree);
BOOL GetDiskFreeSpaceExW(LPCWSTR dir, PULARGE_INTEGER freeToCaller, PULARGE_INTEGER total,
                         PULARGE_INTEGER totalFree);
// "X:" -> "\Device\HarddiskVolumeN" (CdRomN, FloppyN, LanmanRedirector by
// type), or "\DosDevices\Y:\folder" when the drive's folder lies inside
// drive Y's (a substituted drive).  Null device: all drive names.  The
// characters stored (both NULs included), 0 with ERROR_FILE_NOT_FOUND or
// ERROR_INSUFFICIENT_BUFFER.
DWORD QueryDosDeviceA(LPCSTR device, LPSTR buf, DWORD size);
DWORD QueryDosDeviceW(LPCWSTR device, LPWSTR buf, DWORD size);

// ---- system information ----
// File mappings are in winmap.h; their views' offsets are multiples of the
// allocation granularity reported here.
#define PROCESSOR_ARCHITECTURE_INTEL 0
#define PROCESSOR_ARCHITECTURE_AMD64 9
#define PROCESSOR_AMD_X8664          8664
struct SYSTEM_INFO {
  union {
    DWORD dwOemId;
    struct {
      WORD wProcessorArchitecture;
      WORD wReserved;
    };
  };
  DWORD dwPageSize;
  LPVOID lpMinimumApplicationAddress;
  LPVOID lpMaximumApplicationAddress;
  DWORD_PTR dwActiveProcessorMask;
  DWORD dwNumberOfProcessors;
  DWORD dwProcessorType;
  DWORD dwAllocationGranularity;
  WORD wProcessorLevel;
  WORD wProcessorRevision;
};
typedef SYSTEM_INFO* LPSYSTEM_INFO;
// An x64 machine: 4,096-byte pages, granularity 65,536, the processors
// online (at most 64).
void GetSystemInfo(LPSYSTEM_INFO info);

// ---- device control ----
#define FSCTL_SET_COMPRESSION        0x0009C040
#define FSCTL_GET_COMPRESSION        0x0009003C
#define FSCTL_SET_SPARSE             0x000900C4
#define FSCTL_SET_ZERO_DATA          0x000980C8
#define FSCTL_QUERY_ALLOCATED_RANGES 0x000940CF
#define FSCTL_GET_REPARSE_POINT      0x000900A8

#define COMPRESSION_FORMAT_NONE    0x0000
#define COMPRESSION_FORMAT_DEFAULT 0x0001
#define COMPRESSION_FORMAT_LZNT1   0x0002

struct FILE_SET_SPARSE_BUFFER {
  BOOLEAN SetSparse;
};
struct FILE_ZERO_DATA_INFORMATION {
  LARGE_INTEGER FileOffset;
  LARGE_INTEGER BeyondFinalZero;
};
struct FILE_ALLOCATED_RANGE_BUFFER {
  LARGE_INTEGER FileOffset;
  LARGE_INTEGER Length;
};

// On files of volumes that support them (else ERROR_INVALID_FUNCTION):
// FSCTL_SET_SPARSE (marks SPARSE_FILE, or clears it with SetSparse FALSE),
// FSCTL_SET_ZERO_DATA (a hole on a sparse file, zeros otherwise; never
// extends), FSCTL_QUERY_ALLOCATED_RANGES (the data extents of a sparse file
// from SEEK_DATA/SEEK_HOLE, the whole asked range of another; ERROR_MORE_DATA
// with the entries that fit, 122 when not even one does),
// FSCTL_SET_COMPRESSION / FSCTL_GET_COMPRESSION (the COMPRESSED attribute;
// data stays as it is), the reparse-point and object-id controls (below).
// Writing controls need write access
// (5).  Other codes: ERROR_INVALID_FUNCTION.  Devices of the layer may
// answer their own codes.  `overlapped` is ignored.
BOOL DeviceIoControl(HANDLE h, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                     LPDWORD returned, LPVOID overlapped);

// ---- NTFS: named streams, hard links, reparse points, object ids ----
// On NTFS volumes a name may carry a stream: "file:name" or
// "file:name:$DATA" (the name up to 255 characters, without '\', '/' and
// ':'; "file::$DATA" is the file itself).  CreateFile, DeleteFile and
// GetFileAttributes(Ex) take such names; other functions and FAT volumes
// give ERROR_INVALID_NAME for them, as does any type other than $DATA.
// A stream is created with the file when the file is missing.  Each stream
// is a Linux file of its own (holes stay holes) in the object's entry of
// the host's store; the object's attribute word, creation time, reparse
// tag and object id are in its extended attribute "user.orva.attr", its
// security descriptor in "user.orva.sd" up to 2,048 bytes (larger ones in
// the store entry).  Renames and hard links keep all of it; CopyFile
// copies the streams, the descriptor and the reparse data as well; the
// entry goes with the object's last name.  CREATE_ALWAYS over an existing
// file drops its named streams, TRUNCATE_EXISTING keeps them.  On file
// systems without user extended attributes the host's side tables hold the
// attributes and the descriptor instead.

// A new name for an existing file (files only; both names on one Linux
// file system, else ERROR_NOT_SAME_DEVICE).  ERROR_ALREADY_EXISTS for an
// existing new name, ERROR_ACCESS_DENIED for a directory, 2 or 3 for a
// missing one; ERROR_CALL_NOT_IMPLEMENTED before Windows 2000.
BOOL CreateHardLinkA(LPCSTR newName, LPCSTR existingName, LPSECURITY_ATTRIBUTES sa);
BOOL CreateHardLinkW(LPCWSTR newName, LPCWSTR existingName, LPSECURITY_ATTRIBUTES sa);

#define FSCTL_SET_REPARSE_POINT        0x000900A4
#define FSCTL_DELETE_REPARSE_POINT     0x000900AC
#define FSCTL_SET_OBJECT_ID            0x00090098
#define FSCTL_GET_OBJECT_ID            0x0009009C
#define FSCTL_DELETE_OBJECT_ID         0x000900A0
#define FSCTL_CREATE_OR_GET_OBJECT_ID  0x000900C0

#define IO_REPARSE_TAG_MOUNT_POINT        0xA0000003u
#define IO_REPARSE_TAG_RESERVED_ZERO      0x00000000u
#define IO_REPARSE_TAG_RESERVED_ONE       0x00000001u
#define MAXIMUM_REPARSE_DATA_BUFFER_SIZE  (16 * 1024)
// Tags with bit 31 set are the system's own: their data follows the 8-byte
// header.  Other tags carry a GUID first (the 24-byte header below).
#define IsReparseTagMicrosoft(tag) (((tag) & 0x80000000u) != 0)

#ifndef ERROR_REPARSE_ATTRIBUTE_CONFLICT
#define ERROR_REPARSE_ATTRIBUTE_CONFLICT 4391L
#endif
#ifndef ERROR_INVALID_REPARSE_DATA
#define ERROR_INVALID_REPARSE_DATA 4392L
#endif
#ifndef ERROR_REPARSE_TAG_INVALID
#define ERROR_REPARSE_TAG_INVALID 4393L
#endif
#ifndef ERROR_REPARSE_TAG_MISMATCH
#define ERROR_REPARSE_TAG_MISMATCH 4394L
#endif
#ifndef ERROR_VOLUME_NOT_SUPPORT_EFS
#define ERROR_VOLUME_NOT_SUPPORT_EFS 6014L
#endif

// The reparse data of a system tag.  For IO_REPARSE_TAG_MOUNT_POINT the
// path buffer holds the substitute name ("\??\C:\dir" or
// "\??\Volume{...}\") and the print name; offsets and lengths in bytes.
struct REPARSE_DATA_BUFFER {
  DWORD ReparseTag;
  WORD ReparseDataLength;  // bytes after this 8-byte header
  WORD Reserved;
  union {
    struct {
      WORD SubstituteNameOffset;
      WORD SubstituteNameLength;
      WORD PrintNameOffset;
      WORD PrintNameLength;
      WCHAR PathBuffer[1];
    } MountPointReparseBuffer;
    struct {
      BYTE DataBuffer[1];
    } GenericReparseBuffer;
  };
};
typedef REPARSE_DATA_BUFFER* PREPARSE_DATA_BUFFER;
#define REPARSE_DATA_BUFFER_HEADER_SIZE 8
// The reparse data of another tag: the header, the tag's GUID, then the data.
struct REPARSE_GUID_DATA_BUFFER {
  DWORD ReparseTag;
  WORD ReparseDataLength;
  WORD Reserved;
  BYTE ReparseGuid[16];
  BYTE DataBuffer[1];
};
#define REPARSE_GUID_DATA_BUFFER_HEADER_SIZE 24

// An object id: the 128-bit id, then birth volume, birth object and domain
// ids.  The layer keeps the 128-bit id; it reports the birth object id as
// the same id and the other two as zeros.
struct FILE_OBJECTID_BUFFER {
  BYTE ObjectId[16];
  BYTE BirthVolumeId[16];
  BYTE BirthObjectId[16];
  BYTE DomainId[16];
};

// DeviceIoControl on files of volumes that support reparse points (else
// ERROR_INVALID_FUNCTION), also through handles opened with
// FILE_FLAG_OPEN_REPARSE_POINT:
//  - FSCTL_SET_REPARSE_POINT: the data (at most 16 KB; its length must
//    match inSize, else ERROR_INVALID_REPARSE_DATA; tags 0 and 1
//    ERROR_REPARSE_TAG_INVALID) replaces the object's reparse data and sets
//    REPARSE_POINT; another tag already there gives
//    ERROR_REPARSE_TAG_MISMATCH, a directory that is not empty
//    ERROR_DIR_NOT_EMPTY, the mount-point tag on a file ERROR_DIRECTORY,
//    mount-point data whose names lie outside it ERROR_INVALID_REPARSE_DATA.
//    Needs FILE_WRITE_DATA or FILE_WRITE_ATTRIBUTES access (else 5).
//  - FSCTL_GET_REPARSE_POINT: the data as set; ERROR_NOT_A_REPARSE_POINT,
//    ERROR_INSUFFICIENT_BUFFER below 8 bytes, ERROR_MORE_DATA with what fits.
//  - FSCTL_DELETE_REPARSE_POINT: the input's tag must be the object's
//    (ERROR_REPARSE_TAG_MISMATCH); ERROR_NOT_A_REPARSE_POINT when none.
//  - FSCTL_SET_OBJECT_ID (64 bytes in; ERROR_ALREADY_EXISTS when it has
//    one), FSCTL_GET_OBJECT_ID (ERROR_FILE_NOT_FOUND when none),
//    FSCTL_CREATE_OR_GET_OBJECT_ID (a random one when none),
//    FSCTL_DELETE_OBJECT_ID.
// Name lookup passes through a folder with the mount-point tag to its
// target (a volume, or a folder named by a drive path) on the way to a
// name below it; CreateFile also passes through when the folder itself is
// named, unless FILE_FLAG_OPEN_REPARSE_POINT is given.  Other functions
// (GetFileAttributes, FindFirstFile, DeleteFile, RemoveDirectory, ...) see
// the folder itself.  More than 31 such steps give
// ERROR_CANT_RESOLVE_FILENAME.

// ---- volumes and volume mount points (Windows 2000; earlier personalities
// give ERROR_CALL_NOT_IMPLEMENTED) ----
// Each drive's volume, and each volume the host added without a letter
// (hostAddVolume), has a name "\\?\Volume{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}\"
// that stays the same for the host; "\\?\Volume{...}\" names also serve as
// roots in file names.  A volume mounted into an empty NTFS folder (a
// mount point) is reached through that folder; a mount point is a root for
// GetVolumeInformation and the free-space functions.

// The volume name of a drive root ("C:\") or a mount point ("C:\mnt\vol\"),
// which must end in a backslash (else ERROR_INVALID_NAME).
// ERROR_NOT_A_REPARSE_POINT for another folder, ERROR_INVALID_PARAMETER for
// network and substituted drives, ERROR_FILENAME_EXCED_RANGE when the
// buffer holds fewer than 50 characters.
BOOL GetVolumeNameForVolumeMountPointA(LPCSTR mountPoint, LPSTR volumeName, DWORD size);
BOOL GetVolumeNameForVolumeMountPointW(LPCWSTR mountPoint, LPWSTR volumeName, DWORD size);
// The root of the volume a name lies on ("C:\", "C:\mnt\vol\",
// "\\server\share\"), with its backslash; the name need not exist.
// ERROR_FILENAME_EXCED_RANGE when it does not fit `size` characters.
BOOL GetVolumePathNameA(LPCSTR fileName, LPSTR volumePath, DWORD size);
BOOL GetVolumePathNameW(LPCWSTR fileName, LPWSTR volumePath, DWORD size);
// Mounts a volume: into an empty folder of an NTFS volume ("C:\mnt\vol\",
// ERROR_DIR_NOT_EMPTY, ERROR_INVALID_FUNCTION on a volume without reparse
// points, ERROR_REPARSE_ATTRIBUTE_CONFLICT on a folder that is already a
// reparse point), or as a free drive letter ("X:\"; a used one gives
// ERROR_DIR_NOT_EMPTY).  ERROR_INVALID_PARAMETER for an unknown volume.
BOOL SetVolumeMountPointA(LPCSTR mountPoint, LPCSTR volumeName);
BOOL SetVolumeMountPointW(LPCWSTR mountPoint, LPCWSTR volumeName);
// Removes a mount point (the folder stays, empty) or a drive letter.
// ERROR_NOT_A_REPARSE_POINT for a folder that is no mount point.
BOOL DeleteVolumeMountPointA(LPCSTR mountPoint);
BOOL DeleteVolumeMountPointW(LPCWSTR mountPoint);
// The mount points of a volume (root: its volume name, a drive root or a
// mount point, with the backslash), each as its path from that volume's
// root with a trailing backslash ("mnt\vol\"), in name order.
// INVALID_HANDLE_VALUE with ERROR_NO_MORE_FILES when it has none;
// FindNextVolumeMountPoint gives ERROR_NO_MORE_FILES at the end and
// ERROR_FILENAME_EXCED_RANGE when a name does not fit `size` characters.
HANDLE FindFirstVolumeMountPointA(LPCSTR root, LPSTR mountPoint, DWORD size);
HANDLE FindFirstVolumeMountPointW(LPCWSTR root, LPWSTR mountPoint, DWORD size);
BOOL FindNextVolumeMountPointA(HANDLE find, LPSTR mountPoint, DWORD size);
BOOL FindNextVolumeMountPointW(HANDLE find, LPWSTR mountPoint, DWORD size);
BOOL FindVolumeMountPointClose(HANDLE find);
// Every volume's name (drives that are not remote or substituted, and the
// host's letterless volumes), in name order; ERROR_NO_MORE_FILES at the end.
HANDLE FindFirstVolumeA(LPSTR volumeName, DWORD size);
BOOL FindNextVolumeA(HANDLE find, LPSTR volumeName, DWORD size);
BOOL FindVolumeClose(HANDLE find);

// ---- searching for files ----
// `fileName` in each folder of `path` (';'-separated), or with a null
// path: the program's folder, the current folder, the system folder, the
// Windows folder and the folders of PATH (those that are Windows names).
// `extension` (".dll") is added when the name has none.  Without a path, a
// library the host offers as a stand-in (winlib.h) is found in the system
// folder.  Folders are not found.  The
// full name's length, or the size needed when `size` is too small; 0 with
// ERROR_FILE_NOT_FOUND.
DWORD SearchPathA(LPCSTR path, LPCSTR fileName, LPCSTR extension, DWORD size, LPSTR buffer, LPSTR* filePart);

#ifdef UNICODE
#define CreateFile CreateFileW
#define DeleteFile DeleteFileW
#define CreateDirectory CreateDirectoryW
#define RemoveDirectory RemoveDirectoryW
#define MoveFile MoveFileW
#define MoveFileEx MoveFileExW
#define CopyFile CopyFileW
#define FindFirstFile FindFirstFileW
#define FindNextFile FindNextFileW
#define GetFileAttributes GetFileAttributesW
#define SetFileAttributes SetFileAttributesW
#define GetFileAttributesEx GetFileAttributesExW
#define GetFullPathName GetFullPathNameW
#define GetCurrentDirectory GetCurrentDirectoryW
#define SetCurrentDirectory SetCurrentDirectoryW
#define GetTempPath GetTempPathW
#define GetTempFileName GetTempFileNameW
#define GetShortPathName GetShortPathNameW
#define GetLongPathName GetLongPathNameW
#define GetDriveType GetDriveTypeW
#define GetLogicalDriveStrings GetLogicalDriveStringsW
#define GetVolumeInformation GetVolumeInformationW
#define GetDiskFreeSpace GetDiskFreeSpaceW
#define GetDiskFreeSpaceEx GetDiskFreeSpaceExW
#define QueryDosDevice QueryDosDeviceW
#define WIN32_FIND_DATA WIN32_FIND_DATAW
#define LPWIN32_FIND_DATA LPWIN32_FIND_DATAW
#else
#define CreateFile CreateFileA
#define DeleteFile DeleteFileA
#define CreateDirectory CreateDirectoryA
#define RemoveDirectory RemoveDirectoryA
#define MoveFile MoveFileA
#define MoveFileEx MoveFileExA
#define CopyFile CopyFileA
#define FindFirstFile FindFirstFileA
#define FindNextFile FindNextFileA
#define GetFileAttributes GetFileAttributesA
#define SetFileAttributes SetFileAttributesA
#define GetFileAttributesEx GetFileAttributesExA
#define GetFullPathName GetFullPathNameA
#define GetCurrentDirectory GetCurrentDirectoryA
#define SetCurrentDirectory SetCurrentDirectoryA
#define GetTempPath GetTempPathA
#define GetTempFileName GetTempFileNameA
#define GetShortPathName GetShortPathNameA
#define GetLongPathName GetLongPathNameA
#define GetDriveType GetDriveTypeA
#define GetLogicalDriveStrings GetLogicalDriveStringsA
#define GetVolumeInformation GetVolumeInformationA
#define GetDiskFreeSpace GetDiskFreeSpaceA
#define GetDiskFreeSpaceEx GetDiskFreeSpaceExA
#define QueryDosDevice QueryDosDeviceA
#define WIN32_FIND_DATA WIN32_FIND_DATAA
#define LPWIN32_FIND_DATA LPWIN32_FIND_DATAA
#endif
