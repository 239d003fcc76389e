// The keys of git configuration that make git run programs, a reader for
// the configuration text, and the repository git finds from a directory.
#include "internal/permissions/git_config.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>

#include "base/fs.hpp"
#include "base/path.hpp"
#include "base/strings.hpp"

namespace ruvak::permissions {

namespace {

using K = GitKeyKind;

// Specific patterns come before the wider ones of the same section: the
// first pattern that matches decides.
constexpr std::array kGitKeys = {
    // core
    GitKeyClass{"core.fsmonitor", K::RunsUnlessBoolean, "a hook program status and diff run; true is git's own daemon"},
    GitKeyClass{"core.fsmonitorhookversion", K::Harmless, "a protocol number"},
    GitKeyClass{"core.pager", K::Runs, "the pager log, diff and show pipe into"},
    GitKeyClass{"core.editor", K::Runs, "the editor commit and rebase start"},
    GitKeyClass{"core.sshcommand", K::Runs, "the ssh command fetch and push run"},
    GitKeyClass{"core.askpass", K::Runs, "the program asked for passwords"},
    GitKeyClass{"core.gitproxy", K::Runs, "a program run to connect with git://"},
    GitKeyClass{"core.hookspath", K::Runs, "where hooks run by commit, checkout, merge are found"},
    GitKeyClass{"core.alternaterefscommand", K::Runs, "a command run to list the refs of alternates"},
    GitKeyClass{"core.attributesfile", K::Harmless, "an attributes file read; drivers still need keys of their own"},
    GitKeyClass{"core.excludesfile", K::Harmless, "an ignore file read"},
    GitKeyClass{"core.bigfilethreshold", K::Harmless, "a size"},
    GitKeyClass{"core.filemode", K::Harmless, "a boolean"},
    GitKeyClass{"core.filesreflocktimeout", K::Harmless, "a time"},
    GitKeyClass{"core.fsyncobjectfiles", K::Harmless, "a boolean"},
    GitKeyClass{"core.hidedotfiles", K::Harmless, "a setting for Windows"},
    GitKeyClass{"core.quotepath", K::Harmless, "a boolean"},
    GitKeyClass{"pager.*", K::RunsUnlessBoolean, "a pager program for one command, or whether to page"},
    GitKeyClass{"sequence.editor", K::Runs, "the editor of rebase -i"},
    GitKeyClass{"interactive.difffilter", K::Runs, "a filter add -p runs over the diff"},
    // credentials and transport
    GitKeyClass{"credential.helper", K::Runs, "a helper program or shell command"},
    GitKeyClass{"credential.*.helper", K::Runs, "a helper program or shell command"},
    GitKeyClass{"credential.usehttppath", K::Harmless, "a boolean"},
    GitKeyClass{"uploadpack.packobjectshook", K::Runs, "a command run in place of pack-objects"},
    GitKeyClass{"remote.*.uploadpack", K::Runs, "the program run on the other side, locally for a path remote"},
    GitKeyClass{"remote.*.receivepack", K::Runs, "the program run on the other side, locally for a path remote"},
    GitKeyClass{"remote.*.vcs", K::Runs, "a git-remote-<vcs> helper run for the remote"},
    GitKeyClass{"remote.*.proxy", K::Harmless, "a proxy address, no program"},
    GitKeyClass{"remote.*.proxyauthmethod", K::Harmless, "a method name"},
    GitKeyClass{"http.proxy", K::Harmless, "a proxy address, no program"},
    GitKeyClass{"http.proxy*", K::Harmless, "certificates and keys read for the proxy"},
    GitKeyClass{"http.sslcapath", K::Harmless, "certificates read"},
    GitKeyClass{"http.cookiefile", K::WritesFile, "written back when http.saveCookies is set"},
    GitKeyClass{"submodule.*.update", K::Runs, "\"!command\" runs a shell on submodule update"},
    // diff, merge and filter drivers
    GitKeyClass{"diff.external", K::Runs, "a program diff runs in place of its own"},
    GitKeyClass{"diff.*.command", K::Runs, "an external diff program of a driver"},
    GitKeyClass{"diff.*.textconv", K::Runs, "a conversion program diff and log -p run"},
    GitKeyClass{"diff.*.binary", K::Harmless, "a boolean"},
    GitKeyClass{"diff.*.cachetextconv", K::Harmless, "a boolean"},
    GitKeyClass{"diff.*.wordregex", K::Harmless, "a regular expression"},
    GitKeyClass{"diff.*.xfuncname", K::Harmless, "a regular expression"},
    GitKeyClass{"diff.tool", K::Runs, "the tool difftool runs"},
    GitKeyClass{"diff.guitool", K::Runs, "the tool difftool -g runs"},
    GitKeyClass{"diff.orderfile", K::Harmless, "an order file read"},
    GitKeyClass{"difftool.*.cmd", K::Runs, "a tool command"},
    GitKeyClass{"difftool.*.path", K::Runs, "a tool program"},
    GitKeyClass{"difftool.prompt", K::Harmless, "a boolean"},
    GitKeyClass{"difftool.trustexitcode", K::Harmless, "a boolean"},
    GitKeyClass{"filter.*.clean", K::Runs, "a program add, status and diff run over files"},
    GitKeyClass{"filter.*.smudge", K::Runs, "a program checkout runs over files"},
    GitKeyClass{"filter.*.process", K::Runs, "a long-running filter program"},
    GitKeyClass{"filter.*.required", K::Harmless, "a boolean"},
    GitKeyClass{"merge.*.driver", K::Runs, "a merge driver command"},
    GitKeyClass{"merge.*.name", K::Harmless, "a description"},
    GitKeyClass{"merge.*.recursive", K::Harmless, "the name of another driver"},
    GitKeyClass{"merge.tool", K::Runs, "the tool mergetool runs"},
    GitKeyClass{"merge.guitool", K::Runs, "the tool mergetool -g runs"},
    GitKeyClass{"mergetool.*.cmd", K::Runs, "a tool command"},
    GitKeyClass{"mergetool.*.path", K::Runs, "a tool program"},
    GitKeyClass{"mergetool.*.hideresolved", K::Harmless, "a boolean"},
    GitKeyClass{"mergetool.*.trustexitcode", K::Harmless, "a boolean"},
    GitKeyClass{"mergetool.meld.hasoutput", K::Harmless, "a boolean"},
    GitKeyClass{"mergetool.meld.useautomerge", K::Harmless, "a boolean"},
    GitKeyClass{"mergetool.vimdiff.layout", K::Harmless, "a window layout"},
    GitKeyClass{"mergetool.hideresolved", K::Harmless, "a boolean"},
    GitKeyClass{"mergetool.keepbackup", K::Harmless, "a boolean"},
    GitKeyClass{"mergetool.keeptemporaries", K::Harmless, "a boolean"},
    GitKeyClass{"mergetool.prompt", K::Harmless, "a boolean"},
    GitKeyClass{"mergetool.writetotemp", K::Harmless, "a boolean"},
    // signing
    GitKeyClass{"gpg.program", K::Runs, "the signing program log --show-signature runs"},
    GitKeyClass{"gpg.ssh.defaultkeycommand", K::Runs, "a command run to pick the key"},
    GitKeyClass{"gpg.ssh.allowedsignersfile", K::Harmless, "a file read"},
    GitKeyClass{"gpg.ssh.revocationfile", K::Harmless, "a file read"},
    GitKeyClass{"gpg.*.program", K::Runs, "the signing program of one format"},
    GitKeyClass{"gpg.format", K::Harmless, "picks the signing program; only a check of signatures runs it"},
    GitKeyClass{"gpg.mintrustlevel", K::Harmless, "a trust level"},
    GitKeyClass{"log.showsignature", K::RunsUnlessFalse, "log and show check every signature with the signing program"},
    GitKeyClass{"format.pretty", K::RunsWhenFormatVerifies, "the default format; %G placeholders check signatures"},
    GitKeyClass{"pretty.*", K::RunsWhenFormatVerifies, "a named format; %G placeholders check signatures"},
    GitKeyClass{"help.browser", K::Runs, "the browser git help -w starts"},
    GitKeyClass{"web.browser", K::Runs, "the browser git starts"},
    GitKeyClass{"instaweb.browser", K::Runs, "the browser instaweb starts"},
    GitKeyClass{"instaweb.httpd", K::Runs, "the web server instaweb starts"},
    GitKeyClass{"man.viewer", K::Runs, "the viewer git help starts"},
    GitKeyClass{"imap.tunnel", K::Runs, "a command imap-send runs to connect"},
    GitKeyClass{"http.*.cookiefile", K::WritesFile, "written back when http.saveCookies is set"},
    GitKeyClass{"sendemail.*.tocmd", K::Runs, "a command run for recipients"},
    GitKeyClass{"sendemail.*.cccmd", K::Runs, "a command run for recipients"},
    GitKeyClass{"sendemail.*.sendmailcmd", K::Runs, "the mailer command"},
    GitKeyClass{"sendemail.*.smtpserver", K::Runs, "an absolute path is run as the mailer"},
    // other programs git starts
    GitKeyClass{"alias.*", K::RunsWhenShellAlias, "\"!...\" runs a shell"},
    GitKeyClass{"browser.*.cmd", K::Runs, "a browser command"},
    GitKeyClass{"browser.*.path", K::Runs, "a browser program"},
    GitKeyClass{"man.*.cmd", K::Runs, "a man viewer command"},
    GitKeyClass{"man.*.path", K::Runs, "a man viewer program"},
    GitKeyClass{"guitool.*.cmd", K::Runs, "a command run from the gui"},
    GitKeyClass{"guitool.*", K::Harmless, "prompts and flags of a gui tool"},
    GitKeyClass{"sendemail.tocmd", K::Runs, "a command run for recipients"},
    GitKeyClass{"sendemail.cccmd", K::Runs, "a command run for recipients"},
    GitKeyClass{"sendemail.sendmailcmd", K::Runs, "the mailer command"},
    GitKeyClass{"sendemail.smtpserver", K::Runs, "an absolute path is run as the mailer"},
    GitKeyClass{"sendemail.aliasesfile", K::Harmless, "an alias file read"},
    GitKeyClass{"sendemail.aliasfiletype", K::Harmless, "a format name"},
    GitKeyClass{"sendemail.smtpsslcertpath", K::Harmless, "certificates read"},
    GitKeyClass{"gitcvs.dbdriver", K::Runs, "a Perl module cvsserver loads"},
    GitKeyClass{"gitcvs.logfile", K::WritesFile, "cvsserver's log"},
    GitKeyClass{"instaweb.modulepath", K::Runs, "modules the web server loads"},
    GitKeyClass{"fsmonitor.socketdir", K::WritesFile, "where the daemon creates its socket"},
    GitKeyClass{"fsmonitor.allowremote", K::Harmless, "a boolean"},
    GitKeyClass{"core.worktree", K::Includes, "a working tree elsewhere, whose files and submodules are not followed"},
    GitKeyClass{"extensions.partialclone", K::Runs,
                "objects missing from a partial clone are fetched, running a transport"},
    GitKeyClass{"remote.*.promisor", K::Runs, "objects missing from a partial clone are fetched, running a transport"},
    // files written
    GitKeyClass{"trace2.normaltarget", K::WritesFile, "a trace file every command appends to"},
    GitKeyClass{"trace2.perftarget", K::WritesFile, "a trace file every command appends to"},
    GitKeyClass{"trace2.eventtarget", K::WritesFile, "a trace file every command appends to"},
    GitKeyClass{"trace2.maxfiles", K::Harmless, "a count"},
    // more configuration, never followed
    GitKeyClass{"include.path", K::Includes, "another file of configuration"},
    GitKeyClass{"includeif.*.path", K::Includes, "another file of configuration"},
    // names that suggest programs or files, but only read or set
    GitKeyClass{"blame.ignorerevsfile", K::Harmless, "a list of revisions read"},
    GitKeyClass{"commit.template", K::Harmless, "a message file read"},
    GitKeyClass{"commit.cleanup", K::Harmless, "a mode"},
    GitKeyClass{"mailmap.file", K::Harmless, "a mailmap read"},
    GitKeyClass{"format.signaturefile", K::Harmless, "a signature read"},
    GitKeyClass{"format.filenamemaxlength", K::Harmless, "a length"},
    GitKeyClass{"help.htmlpath", K::Harmless, "where the html pages are"},
    GitKeyClass{"clean.requireforce", K::Harmless, "a boolean"},
    GitKeyClass{"column.clean", K::Harmless, "a layout"},
    GitKeyClass{"commitgraph.readchangedpaths", K::Harmless, "a boolean"},
    GitKeyClass{"completion.commands", K::Harmless, "names for completion"},
    GitKeyClass{"feature.manyfiles", K::Harmless, "a boolean"},
    GitKeyClass{"notes.rewrite.*", K::Harmless, "a boolean"},
    GitKeyClass{"rebase.abbreviatecommands", K::Harmless, "a boolean"},
    GitKeyClass{"rebase.reschedulefailedexec", K::Harmless, "a boolean"},
    GitKeyClass{"sparse.expectfilesoutsideofpatterns", K::Harmless, "a boolean"},
    GitKeyClass{"status.relativepaths", K::Harmless, "a boolean"},
    GitKeyClass{"status.showuntrackedfiles", K::Harmless, "a mode"},
    GitKeyClass{"advice.*", K::Harmless, "whether to print a hint"},
    GitKeyClass{"color.*", K::Harmless, "colours"},
    GitKeyClass{"fsck.*", K::Harmless, "a severity"},
    GitKeyClass{"receive.fsck.*", K::Harmless, "a severity"},
};

// Every other variable git documents: settings that start no program and
// write no file in the commands taken for read-only (values, names, files
// only read, or choices of commands that are never read-only). Tried after
// the table above, so that a wider pattern here never hides a key there.
// Whole sections only where the section's nature is fixed (hints, colours,
// encodings, layouts, gitweb's own settings).
constexpr std::string_view kGitPlainKeys[] = {
    "advice.*",
    "i18n.*",
    "column.*",
    "gitweb.*",
    "feature.*",
    "remotes.*",
    "add.ignoreerrors",
    "add.interactive.usebuiltin",
    "am.keepcr",
    "am.threeway",
    "apply.ignorewhitespace",
    "apply.whitespace",
    "author.email",
    "author.name",
    "blame.blankboundary",
    "blame.coloring",
    "blame.date",
    "blame.markignoredlines",
    "blame.markunblamablelines",
    "blame.showemail",
    "blame.showroot",
    "branch.*.description",
    "branch.*.merge",
    "branch.*.mergeoptions",
    "branch.*.pushremote",
    "branch.*.rebase",
    "branch.*.remote",
    "branch.autosetupmerge",
    "branch.autosetuprebase",
    "branch.sort",
    "bundle.*",
    "bundle.*.*",
    "bundle.*.uri",
    "bundle.mode",
    "bundle.version",
    "checkout.defaultremote",
    "checkout.guess",
    "checkout.thresholdforparallelism",
    "checkout.workers",
    "clone.defaultremotename",
    "clone.filtersubmodules",
    "clone.rejectshallow",
    "commit.gpgsign",
    "commit.status",
    "commit.verbose",
    "commitgraph.generationversion",
    "commitgraph.maxnewfilters",
    "committer.email",
    "committer.name",
    "core.abbrev",
    "core.alternaterefsprefixes",
    "core.autocrlf",
    "core.bare",
    "core.checkroundtripencoding",
    "core.checkstat",
    "core.commentchar",
    "core.commitgraph",
    "core.compression",
    "core.createobject",
    "core.deltabasecachelimit",
    "core.eol",
    "core.fsync",
    "core.fsyncmethod",
    "core.ignorecase",
    "core.ignorestat",
    "core.logallrefupdates",
    "core.loosecompression",
    "core.multipackindex",
    "core.notesref",
    "core.packedgitlimit",
    "core.packedgitwindowsize",
    "core.packedrefstimeout",
    "core.precomposeunicode",
    "core.prefersymlinkrefs",
    "core.preloadindex",
    "core.protecthfs",
    "core.protectntfs",
    "core.repositoryformatversion",
    "core.restrictinheritedhandles",
    "core.safecrlf",
    "core.sharedrepository",
    "core.sparsecheckout",
    "core.sparsecheckoutcone",
    "core.splitindex",
    "core.symlinks",
    "core.trustctime",
    "core.unsetenvvars",
    "core.untrackedcache",
    "core.usereplacerefs",
    "core.warnambiguousrefs",
    "core.whitespace",
    "credential.*.*",
    "credential.protectprotocol",
    "credential.sanitizeprompt",
    "credential.username",
    "credentialcache.ignoresighup",
    "credentialstore.locktimeoutms",
    "diff.algorithm",
    "diff.autorefreshindex",
    "diff.colormoved",
    "diff.colormovedws",
    "diff.context",
    "diff.dirstat",
    "diff.ignoresubmodules",
    "diff.indentheuristic",
    "diff.interhunkcontext",
    "diff.mnemonicprefix",
    "diff.noprefix",
    "diff.relative",
    "diff.renamelimit",
    "diff.renames",
    "diff.statgraphwidth",
    "diff.submodule",
    "diff.suppressblankempty",
    "diff.wordregex",
    "diff.wserrorhighlight",
    "extensions.objectformat",
    "extensions.worktreeconfig",
    "fastimport.unpacklimit",
    "fetch.fsck.*",
    "fetch.fsck.skiplist",
    "fetch.fsckobjects",
    "fetch.negotiationalgorithm",
    "fetch.output",
    "fetch.parallel",
    "fetch.prune",
    "fetch.prunetags",
    "fetch.recursesubmodules",
    "fetch.showforcedupdates",
    "fetch.unpacklimit",
    "fetch.writecommitgraph",
    "format.attach",
    "format.cc",
    "format.coverfromdescription",
    "format.coverletter",
    "format.encodeemailheaders",
    "format.forceinbodyfrom",
    "format.from",
    "format.headers",
    "format.notes",
    "format.numbered",
    "format.outputdirectory",
    "format.signature",
    "format.signoff",
    "format.subjectprefix",
    "format.suffix",
    "format.thread",
    "format.to",
    "format.useautobase",
    "gc.*.reflogexpire",
    "gc.*.reflogexpireunreachable",
    "gc.aggressivedepth",
    "gc.aggressivewindow",
    "gc.auto",
    "gc.autodetach",
    "gc.autopacklimit",
    "gc.bigpackthreshold",
    "gc.cruftpacks",
    "gc.logexpiry",
    "gc.packrefs",
    "gc.pruneexpire",
    "gc.reflogexpire",
    "gc.reflogexpireunreachable",
    "gc.rerereresolved",
    "gc.rerereunresolved",
    "gc.worktreepruneexpire",
    "gc.writecommitgraph",
    "gitcvs.allbinary",
    "gitcvs.commitmsgannotation",
    "gitcvs.dbname",
    "gitcvs.dbpass",
    "gitcvs.dbtablenameprefix",
    "gitcvs.dbuser",
    "gitcvs.enabled",
    "gitcvs.usecrlfattr",
    "grep.column",
    "grep.extendedregexp",
    "grep.fallbacktonoindex",
    "grep.fullname",
    "grep.linenumber",
    "grep.patterntype",
    "grep.threads",
    "gui.blamehistoryctx",
    "gui.commitmsgwidth",
    "gui.copyblamethreshold",
    "gui.diffcontext",
    "gui.displayuntracked",
    "gui.encoding",
    "gui.fastcopyblame",
    "gui.matchtrackingbranch",
    "gui.newbranchtemplate",
    "gui.pruneduringfetch",
    "gui.spellingdictionary",
    "gui.trustmtime",
    "help.autocorrect",
    "help.format",
    "http.*.*",
    "http.curloptresolve",
    "http.delegation",
    "http.emptyauth",
    "http.extraheader",
    "http.followredirects",
    "http.lowspeedlimit",
    "http.lowspeedtime",
    "http.maxrequests",
    "http.minsessions",
    "http.noepsv",
    "http.pinnedpubkey",
    "http.postbuffer",
    "http.savecookies",
    "http.schannelcheckrevoke",
    "http.schannelusesslcainfo",
    "http.sslbackend",
    "http.sslcainfo",
    "http.sslcert",
    "http.sslcertpasswordprotected",
    "http.sslcipherlist",
    "http.sslkey",
    "http.ssltry",
    "http.sslverify",
    "http.sslversion",
    "http.useragent",
    "http.version",
    "imap.authmethod",
    "imap.folder",
    "imap.host",
    "imap.pass",
    "imap.port",
    "imap.preformattedhtml",
    "imap.sslverify",
    "imap.user",
    "index.recordendofindexentries",
    "index.recordoffsettable",
    "index.sparse",
    "index.threads",
    "index.version",
    "init.defaultbranch",
    "init.templatedir",
    "instaweb.local",
    "instaweb.port",
    "interactive.singlekey",
    "log.abbrevcommit",
    "log.date",
    "log.decorate",
    "log.diffmerges",
    "log.excludedecoration",
    "log.follow",
    "log.graphcolors",
    "log.initialdecorationset",
    "log.mailmap",
    "log.showroot",
    "lsrefs.unborn",
    "mailinfo.scissors",
    "mailmap.blob",
    "maintenance.*.enabled",
    "maintenance.*.schedule",
    "maintenance.auto",
    "maintenance.commit-graph.auto",
    "maintenance.incremental-repack.auto",
    "maintenance.loose-objects.auto",
    "maintenance.strategy",
    "merge.autostash",
    "merge.branchdesc",
    "merge.conflictstyle",
    "merge.defaulttoupstream",
    "merge.directoryrenames",
    "merge.ff",
    "merge.log",
    "merge.renamelimit",
    "merge.renames",
    "merge.renormalize",
    "merge.stat",
    "merge.suppressdest",
    "merge.verbosity",
    "merge.verifysignatures",
    "notes.*.mergestrategy",
    "notes.displayref",
    "notes.mergestrategy",
    "notes.rewritemode",
    "notes.rewriteref",
    "pack.allowpackreuse",
    "pack.compression",
    "pack.deltacachelimit",
    "pack.deltacachesize",
    "pack.depth",
    "pack.indexversion",
    "pack.island",
    "pack.islandcore",
    "pack.packsizelimit",
    "pack.preferbitmaptips",
    "pack.threads",
    "pack.usebitmaps",
    "pack.usesparse",
    "pack.window",
    "pack.windowmemory",
    "pack.writebitmaphashcache",
    "pack.writebitmaplookuptable",
    "pack.writereverseindex",
    "protocol.*.allow",
    "protocol.allow",
    "protocol.version",
    "pull.ff",
    "pull.octopus",
    "pull.rebase",
    "pull.twohead",
    "push.autosetupremote",
    "push.default",
    "push.followtags",
    "push.gpgsign",
    "push.negotiate",
    "push.pushoption",
    "push.recursesubmodules",
    "push.usebitmaps",
    "push.useforceifincludes",
    "rebase.autosquash",
    "rebase.autostash",
    "rebase.backend",
    "rebase.forkpoint",
    "rebase.instructionformat",
    "rebase.missingcommitscheck",
    "rebase.stat",
    "rebase.updaterefs",
    "receive.advertiseatomic",
    "receive.advertisepushoptions",
    "receive.autogc",
    "receive.certnonceseed",
    "receive.certnonceslop",
    "receive.denycurrentbranch",
    "receive.denydeletecurrent",
    "receive.denydeletes",
    "receive.denynonfastforwards",
    "receive.fsckobjects",
    "receive.hiderefs",
    "receive.keepalive",
    "receive.maxinputsize",
    "receive.procreceiverefs",
    "receive.shallowupdate",
    "receive.unpacklimit",
    "receive.updateserverinfo",
    "remote.*.fetch",
    "remote.*.mirror",
    "remote.*.partialclonefilter",
    "remote.*.prune",
    "remote.*.prunetags",
    "remote.*.push",
    "remote.*.pushurl",
    "remote.*.skipdefaultupdate",
    "remote.*.skipfetchall",
    "remote.*.tagopt",
    "remote.*.url",
    "remote.pushdefault",
    "repack.cruftdepth",
    "repack.cruftthreads",
    "repack.cruftwindow",
    "repack.cruftwindowmemory",
    "repack.packkeptobjects",
    "repack.updateserverinfo",
    "repack.usedeltabaseoffset",
    "repack.usedeltaislands",
    "repack.writebitmaps",
    "rerere.autoupdate",
    "rerere.enabled",
    "revert.reference",
    "safe.barerepository",
    "safe.directory",
    "sendemail.*.*",
    "sendemail.annotate",
    "sendemail.bcc",
    "sendemail.cc",
    "sendemail.chainreplyto",
    "sendemail.confirm",
    "sendemail.envelopesender",
    "sendemail.forbidsendmailvariables",
    "sendemail.from",
    "sendemail.identity",
    "sendemail.multiedit",
    "sendemail.signedoffbycc",
    "sendemail.smtpbatchsize",
    "sendemail.smtpdomain",
    "sendemail.smtpencryption",
    "sendemail.smtppass",
    "sendemail.smtprelogindelay",
    "sendemail.smtpserveroption",
    "sendemail.smtpserverport",
    "sendemail.smtpuser",
    "sendemail.suppresscc",
    "sendemail.suppressfrom",
    "sendemail.thread",
    "sendemail.to",
    "sendemail.transferencoding",
    "sendemail.validate",
    "sendemail.xmailer",
    "showbranch.default",
    "splitindex.maxpercentchange",
    "splitindex.sharedindexexpire",
    "ssh.variant",
    "stash.showincludeuntracked",
    "stash.showpatch",
    "stash.showstat",
    "status.aheadbehind",
    "status.branch",
    "status.displaycommentprefix",
    "status.renamelimit",
    "status.renames",
    "status.short",
    "status.showstash",
    "status.submodulesummary",
    "submodule.*.active",
    "submodule.*.branch",
    "submodule.*.fetchrecursesubmodules",
    "submodule.*.ignore",
    "submodule.*.url",
    "submodule.active",
    "submodule.alternateerrorstrategy",
    "submodule.alternatelocation",
    "submodule.fetchjobs",
    "submodule.propagatebranches",
    "submodule.recurse",
    "tag.forcesignannotated",
    "tag.gpgsign",
    "tag.sort",
    "tar.umask",
    "trace2.configparams",
    "trace2.destinationdebug",
    "trace2.envvars",
    "trace2.eventbrief",
    "trace2.eventnesting",
    "trace2.normalbrief",
    "trace2.perfbrief",
    "transfer.advertisesid",
    "transfer.credentialsinurl",
    "transfer.fsckobjects",
    "transfer.hiderefs",
    "transfer.unpacklimit",
    "uploadarchive.allowunreachable",
    "uploadpack.allowanysha1inwant",
    "uploadpack.allowfilter",
    "uploadpack.allowreachablesha1inwant",
    "uploadpack.allowrefinwant",
    "uploadpack.allowtipsha1inwant",
    "uploadpack.hiderefs",
    "uploadpack.keepalive",
    "uploadpackfilter.*.allow",
    "uploadpackfilter.allow",
    "uploadpackfilter.tree.maxdepth",
    "url.*.insteadof",
    "url.*.pushinsteadof",
    "user.email",
    "user.name",
    "user.signingkey",
    "user.useconfigonly",
    "versionsort.suffix",
    "worktree.guessremote",
};

// "*" stands for one name or more, dots included.
bool git_key_glob(std::string_view pattern, std::string_view key) {
  if (pattern.empty()) return key.empty();
  if (pattern[0] == '*') {
    for (size_t n = 1; n <= key.size(); n++)
      if (git_key_glob(pattern.substr(1), key.substr(n))) return true;
    return false;
  }
  return !key.empty() && key[0] == pattern[0] && git_key_glob(pattern.substr(1), key.substr(1));
}

bool git_boolean(std::string_view v) {
  const std::string l = str::ascii_lower(v);
  return l == "true" || l == "false" || l == "yes" || l == "no" || l == "on" || l == "off" || l == "1" || l == "0" ||
         l.empty();
}

bool git_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool git_alnum(char c) { return git_alpha(c) || (c >= '0' && c <= '9'); }

// The configuration reader, as git reads: a stream of characters where
// "\r\n" counts as "\n" and the end counts as a last "\n".
class GitConfigText {
 public:
  explicit GitConfigText(std::string_view s) : s_(s) {
    if (s_.starts_with("\xEF\xBB\xBF")) s_.remove_prefix(3);
  }

  Result<std::vector<std::string>> programs() {
    std::vector<std::string> out;
    std::string section;  // "name" or "name.subsection", name in lower case
    while (true) {
      int c = next();
      if (c < 0) return out;
      if (c == '\n' || c == ' ' || c == '\t' || c == '\r') continue;
      if (c == '#' || c == ';') {
        while (c >= 0 && c != '\n') c = next();
        continue;
      }
      if (c == '[') {
        auto s = header();
        if (!s.ok()) return s.error();
        section = *s;
        continue;
      }
      if (!git_alpha(static_cast<char>(c)) || section.empty()) return bad();
      std::string name(1, static_cast<char>(c));
      while (true) {
        c = next();
        if (c < 0 || (!git_alnum(static_cast<char>(c)) && c != '-')) break;
        name.push_back(static_cast<char>(c));
      }
      while (c == ' ' || c == '\t') c = next();
      const std::string key = section + "." + str::ascii_lower(name);
      if (c < 0 || c == '\n') {
        if (git_entry_runs(key, nullptr)) out.push_back(key);
        continue;
      }
      if (c != '=') return bad();
      auto v = value();
      if (!v.ok()) return v.error();
      if (git_entry_runs(key, &*v)) out.push_back(key + " = " + *v);
    }
  }

 private:
  static Error bad() { return Error("git configuration that git would not read"); }

  // The next character; -1 at the end.
  int next() {
    if (i_ >= s_.size()) return -1;
    char c = s_[i_++];
    if (c == '\r' && i_ < s_.size() && s_[i_] == '\n') c = s_[i_++];
    return static_cast<unsigned char>(c);
  }

  // After "[": the section name, with its subsection.
  Result<std::string> header() {
    std::string name;
    int c;
    while (true) {
      c = next();
      if (c < 0) return bad();
      if (c == ']' || c == ' ' || c == '\t') break;
      if (!git_alnum(static_cast<char>(c)) && c != '-' && c != '.') return bad();
      name.push_back(static_cast<char>(c));
    }
    if (name.empty()) return bad();
    name = str::ascii_lower(name);
    if (c == ']') return name;  // [section] or the old [section.subsection]
    while (c == ' ' || c == '\t') c = next();
    if (c != '"') return bad();
    std::string sub;
    while (true) {
      c = next();
      if (c < 0 || c == '\n') return bad();
      if (c == '"') break;
      if (c == '\\') {
        c = next();
        if (c < 0 || c == '\n') return bad();
      }
      sub.push_back(static_cast<char>(c));
    }
    if (next() != ']') return bad();
    return name + "." + sub;
  }

  // After "=": the value to the end of its line.
  Result<std::string> value() {
    std::string v;
    size_t spaces = 0;
    bool quote = false, comment = false;
    while (true) {
      int c = next();
      if (c < 0 || c == '\n') {
        if (quote) return bad();
        return v;
      }
      if (comment) continue;
      // git's own ctype: form feed and vertical tab are no blanks.
      if (!quote && (c == ' ' || c == '\t' || c == '\r')) {
        if (!v.empty()) spaces++;
        continue;
      }
      if (!quote && (c == ';' || c == '#')) {
        comment = true;
        continue;
      }
      v.append(spaces, ' ');
      spaces = 0;
      if (c == '\\') {
        c = next();
        switch (c) {
          case '\n': continue;
          case 't': c = '\t'; break;
          case 'b': c = '\b'; break;
          case 'n': c = '\n'; break;
          case '\\':
          case '"': break;
          default: return bad();
        }
        v.push_back(static_cast<char>(c));
        continue;
      }
      if (c == '"') {
        quote = !quote;
        continue;
      }
      v.push_back(static_cast<char>(c));
    }
  }

  std::string_view s_;
  size_t i_ = 0;
};

constexpr size_t kGitConfigLimit = 1 << 20;

bool git_lexists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// A small file's text without the line ends git strips from its end (and
// nothing else: git keeps other blanks).
Result<std::string> git_read_pointer(const std::string& file) {
  auto text = fs::read_file_limited(file, 4096, nullptr);
  if (!text.ok()) return text.error();
  std::string t = std::move(*text);
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
  return t;
}

// The common directory of `gitdir`: the one its commondir file names, else
// itself.
Result<std::string> git_common_dir(const std::string& gitdir) {
  const std::string file = path::join({gitdir, "commondir"});
  if (!git_lexists(file)) return gitdir;
  auto common = git_read_pointer(file);
  if (!common.ok()) return common.error();
  if (common->empty()) return Error::format("{}: empty", file);
  const std::string dir = path::is_abs(*common) ? path::clean(*common) : path::join({gitdir, *common});
  if (!fs::is_dir(dir)) return Error::format("{}: {} is no directory", file, dir);
  return dir;
}

bool git_hex(std::string_view s) {
  if (s.size() != 40 && s.size() != 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

enum class GitDirKind { None, Repository, Unsure };

// Whether `d` is a repository as git would take it: HEAD naming a ref or an
// object, objects and refs directories (in its common directory). None
// when it has none of the three, so that git passes over it; Unsure for
// anything between, where git and this reading might part ways.
GitDirKind git_dir_kind(const std::string& d, bool need_all) {
  auto common = git_common_dir(d);
  if (!common.ok()) return GitDirKind::Unsure;
  const std::string head = path::join({d, "HEAD"}), objects = path::join({*common, "objects"}),
                    refs = path::join({*common, "refs"});
  const bool h = git_lexists(head), o = git_lexists(objects), r = git_lexists(refs);
  if (need_all ? !(h && o && r) : !(h || o || r)) return GitDirKind::None;
  if (!h || !fs::is_dir(objects) || !fs::is_dir(refs)) return GitDirKind::Unsure;
  struct stat st {};
  if (::lstat(head.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return GitDirKind::Unsure;
  auto text = git_read_pointer(head);
  if (!text.ok()) return GitDirKind::Unsure;
  if (text->starts_with("ref: refs/") || git_hex(*text)) return GitDirKind::Repository;
  return GitDirKind::Unsure;
}

// Hooks that commands taken for read-only may run: status and diff refresh
// the index and then run post-index-change.
constexpr std::array<std::string_view, 1> kReadHooks = {"post-index-change"};

void git_read_hooks(const std::string& gitdir, std::vector<std::string>& out) {
  std::vector<std::string> dirs = {gitdir};
  if (auto common = git_common_dir(gitdir); common.ok() && *common != gitdir) dirs.push_back(*common);
  for (const auto& d : dirs)
    for (auto hook : kReadHooks)
      if (git_lexists(path::join({d, "hooks", std::string(hook)}))) out.push_back("hook " + std::string(hook));
}

// The entries naming programs of one configuration file; none when there is
// no such file.
Status git_read_config(const std::string& file, std::vector<std::string>& out) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return Error::from_errno(file, errno);
  }
  bool truncated = false;
  auto text = fs::read_file_limited(file, kGitConfigLimit, &truncated);
  if (!text.ok()) return text.error();
  if (truncated) return Error::format("{}: too long to read", file);
  auto found = GitConfigText(*text).programs();
  if (!found.ok()) return Error::wrap(file, found.error());
  out.insert(out.end(), found->begin(), found->end());
  return {};
}

// The configuration files of the repository in `gitdir`: its own, the one
// of its worktree and the common directory's.
Status git_read_repository(const std::string& gitdir, std::vector<std::string>& out) {
  if (auto s = git_read_config(path::join({gitdir, "config"}), out); !s.ok()) return s;
  if (auto s = git_read_config(path::join({gitdir, "config.worktree"}), out); !s.ok()) return s;
  git_read_hooks(gitdir, out);
  auto common = git_common_dir(gitdir);
  if (!common.ok()) return common.error();
  if (*common == gitdir) return {};
  return git_read_config(path::join({*common, "config"}), out);
}

uint32_t git_be32(std::string_view s, size_t at) {
  return (static_cast<uint32_t>(static_cast<unsigned char>(s[at])) << 24) |
         (static_cast<uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16) |
         (static_cast<uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8) |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 3]));
}

// The paths of the submodules (gitlinks) an index lists, reading object
// names of `hash` bytes; none when the entries do not read as an index.
std::optional<std::vector<std::string>> git_index_gitlinks_with(std::string_view s, size_t hash) {
  const uint32_t version = git_be32(s, 4), count = git_be32(s, 8);
  std::vector<std::string> out;
  std::string name;
  size_t at = 12;
  for (uint32_t e = 0; e < count; e++) {
    const size_t start = at;
    if (at + 40 + hash + 2 > s.size()) return std::nullopt;
    const uint32_t mode = git_be32(s, at + 24);
    at += 40 + hash;
    const unsigned flags = (static_cast<unsigned char>(s[at]) << 8) | static_cast<unsigned char>(s[at + 1]);
    at += 2;
    if (flags & 0x4000) {
      if (version < 3) return std::nullopt;
      at += 2;
    }
    if (version == 4) {
      // The number of bytes to drop from the previous name, then the rest.
      if (at >= s.size()) return std::nullopt;
      unsigned char c = static_cast<unsigned char>(s[at++]);
      size_t drop = c & 127;
      while (c & 128) {
        if (at >= s.size() || drop > s.size()) return std::nullopt;
        c = static_cast<unsigned char>(s[at++]);
        drop = ((drop + 1) << 7) + (c & 127);
      }
      if (drop > name.size()) return std::nullopt;
      name.resize(name.size() - drop);
    } else {
      name.clear();
    }
    const size_t end = s.find('\0', at);
    if (end == std::string_view::npos) return std::nullopt;
    name.append(s.substr(at, end - at));
    at = end + 1;
    if ((flags & 0xFFF) != 0xFFF && (flags & 0xFFF) != name.size()) return std::nullopt;
    if (version != 4) {
      // NULs pad the entry to a multiple of eight.
      const size_t len = at - start;
      at = start + ((len + 7) / 8) * 8;
      if (at > s.size()) return std::nullopt;
    }
    if ((mode & 0170000) == 0160000) out.push_back(name);
  }
  // The extensions, then the checksum. A split index keeps entries in
  // another file, a sparse one folds directories into single entries.
  while (at + 8 <= s.size() - hash) {
    if (s.substr(at, 4) == "link" || s.substr(at, 4) == "sdir") return std::nullopt;
    const size_t size = git_be32(s, at + 4);
    if (size > s.size()) return std::nullopt;
    at += 8 + size;
  }
  if (at != s.size() - hash) return std::nullopt;
  return out;
}

Status git_repository_programs(const std::string& dir, int depth, std::vector<std::string>& out);

// git status and diff look into the submodules checked out in the working
// tree `top`, each with its own configuration: the gitlinks of the index
// whose directory holds a .git are judged too.
Status git_submodule_programs(const std::string& gitdir, const std::string& top, int depth,
                              std::vector<std::string>& out) {
  const std::string index = path::join({gitdir, "index"});
  struct stat st {};
  if (::stat(index.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Error::from_errno(index, errno);
  }
  bool truncated = false;
  auto text = fs::read_file_limited(index, 256u << 20, &truncated);
  if (!text.ok()) return text.error();
  const std::string_view s = *text;
  if (truncated || s.size() < 12 + 20 || s.substr(0, 4) != "DIRC") return Error::format("{}: cannot read", index);
  std::optional<std::vector<std::string>> links;
  for (size_t hash : {20, 32}) {
    if (s.size() < 12 + hash) continue;
    links = git_index_gitlinks_with(s, hash);
    if (links) break;
  }
  if (!links) return Error::format("{}: cannot read", index);
  for (const auto& l : *links) {
    const std::string sub = path::join({top, l});
    struct stat ls {};
    if (::lstat(path::join({sub, ".git"}).c_str(), &ls) != 0) continue;  // not checked out
    if (depth >= 8) return Error::format("{}: submodules nested too deep", sub);
    if (auto r = git_repository_programs(sub, depth + 1, out); !r.ok()) return r;
  }
  return {};
}

// The repository configuration as git finds it from `dir`, with that of its
// submodules.
Status git_repository_programs(const std::string& dir, int depth, std::vector<std::string>& out) {
  std::string d = path::clean(dir);
  while (true) {
    const std::string dotgit = path::join({d, ".git"});
    struct stat st {};
    if (::stat(dotgit.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) {
        if (auto s = git_read_repository(dotgit, out); !s.ok()) return s;
        // git passes over a .git directory with nothing of a repository and
        // looks further up (the configurations read so far stay counted);
        // one that is partly a repository may be read differently by git.
        switch (git_dir_kind(dotgit, false)) {
          case GitDirKind::Repository: return git_submodule_programs(dotgit, d, depth, out);
          case GitDirKind::Unsure: return Error::format("{}: not certainly a repository", dotgit);
          case GitDirKind::None: break;
        }
      } else {
        // As git reads it: "gitdir: " and the path to the line end, blanks
        // included.
        auto t = git_read_pointer(dotgit);
        if (!t.ok()) return t.error();
        if (!t->starts_with("gitdir: ")) return Error::format("{}: not a gitdir file", dotgit);
        const std::string target = t->substr(8);
        if (target.empty()) return Error::format("{}: no gitdir", dotgit);
        const std::string gitdir = path::is_abs(target) ? target : path::join({d, target});
        if (!fs::is_dir(gitdir)) return Error::format("{}: {} is no directory", dotgit, gitdir);
        if (git_dir_kind(gitdir, false) != GitDirKind::Repository)
          return Error::format("{}: {} is not certainly a repository", dotgit, gitdir);
        if (auto s = git_read_repository(gitdir, out); !s.ok()) return s;
        return git_submodule_programs(gitdir, d, depth, out);
      }
    } else if (errno != ENOENT && errno != ENOTDIR) {
      return Error::from_errno(dotgit, errno);
    }
    // A bare repository: the directory itself, without a working tree.
    switch (git_dir_kind(d, true)) {
      case GitDirKind::Repository: return git_read_repository(d, out);
      case GitDirKind::Unsure: return Error::format("{}: not certainly a repository", d);
      case GitDirKind::None: break;
    }
    const std::string parent = path::dir(d);
    if (parent == d) return {};
    d = parent;
  }
}

}  // namespace

std::span<const GitKeyClass> git_key_table() {
  static const auto* v = [] {
    auto* out = new std::vector<GitKeyClass>(kGitKeys.begin(), kGitKeys.end());
    for (auto k : kGitPlainKeys)
      out->push_back({k, K::Harmless, "a setting: nothing runs and no file is written where git only reads"});
    return out;
  }();
  return *v;
}

const GitKeyClass* classify_git_key(std::string_view key) {
  const std::string k = str::ascii_lower(key);
  for (const auto& c : git_key_table())
    if (git_key_glob(c.pattern, k)) return &c;
  return nullptr;
}

bool git_format_verifies(std::string_view f) {
  for (size_t i = 0; i + 1 < f.size(); i++) {
    if (f[i] != '%') continue;
    if (f[i + 1] == '%') {
      i++;
      continue;
    }
    if (f[i + 1] == 'G' || f.substr(i + 1).starts_with("(signature") || f.substr(i + 1).starts_with("(describe"))
      return true;
  }
  return false;
}

bool git_entry_runs(std::string_view key, const std::string* value) {
  const GitKeyClass* c = classify_git_key(key);
  if (c == nullptr) return false;
  switch (c->kind) {
    case K::Runs:
    case K::WritesFile:
    case K::Includes: return true;
    case K::RunsUnlessBoolean: return value != nullptr && !git_boolean(*value);
    case K::RunsWhenShellAlias: return value != nullptr && str::trim_left_space(*value).starts_with("!");
    case K::RunsUnlessFalse: {
      if (value == nullptr) return true;
      const std::string l = str::ascii_lower(*value);
      return !(l == "false" || l == "no" || l == "off" || l == "0" || l.empty());
    }
    case K::RunsWhenFormatVerifies: return value != nullptr && git_format_verifies(*value);
    case K::Harmless: return false;
  }
  return true;
}

Result<std::vector<std::string>> git_config_programs(std::string_view text) { return GitConfigText(text).programs(); }

Result<std::vector<std::string>> repository_config_programs(const std::string& dir) {
  if (dir.empty() || !path::is_abs(dir)) return Error("no absolute directory to find the repository from");
  std::vector<std::string> out;
  if (auto s = git_repository_programs(dir, 0, out); !s.ok()) return s.error();
  return out;
}

}  // namespace ruvak::permissions
