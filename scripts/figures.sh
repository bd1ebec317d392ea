#!/bin/sh
# The figures a reviewer of a restructuring compares before and after: lines
# of src/ and tools/, their longest functions, their mutable file-scope
# storage, and the include arrows between their folders.
#
#   sh scripts/figures.sh [CHECKOUT [BUILD]]
#
# CHECKOUT defaults to the one this script stands in; BUILD, a build folder
# of it, is needed for the storage read from the objects. LAYERS names the
# folders top to bottom (basenames, e.g. LAYERS="package manifest format
# base"); tools/ stands above all of src/. An include from a lower folder to
# a higher one is flagged.
set -eu
. "$(dirname "$0")/lib.sh"

root=$(cd "${1:-$PKG_ROOT}" && pwd)
build=""
if [ -n "${2:-}" ]; then
    build=$(cd "$2" && pwd)
fi
LC_ALL=C
export LC_ALL LAYERS="${LAYERS:-}"
# Function ends and local variables come from universal-ctags alone.
[ "$(id -u)" -ne 0 ] || need_pkgs universal-ctags >&2
have_ctags=""
ctags --version 2>/dev/null | grep -q '^Universal Ctags' && have_ctags=1
cd "$root"

heading() { printf '\n== %s\n' "$*"; }
sources() {
    find src tools -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) | sort
}
tags() { # tags of src/ and tools/ in ctags' own format, kinds as given
    sources | ctags -L - -f - --sort=no --languages=C++ --langmap=C++:+.h \
        --kinds-C++="$1" --fields=+neKzZ
}

heading "1. Lines of .cpp/.hpp/.h (all; code: neither blank nor comment alone)"
sources | perl -e '
    my (%files, %all, %code);
    while (my $f = <STDIN>) {
        chomp $f;
        my @keys = ($f =~ m{^([^/]+)/}, $f =~ m{^(.*)/});
        $keys[0] .= " in all";
        my $in_comment = 0;
        open my $in, "<", $f or die "$f: $!\n";
        $files{$_}++ for @keys;
        while (my $l = <$in>) {
            $all{$_}++ for @keys;
            $l =~ s/"(?:[^"\\]|\\.)*"/""/g;
            my $rest = "";
            while (length $l) {
                if ($in_comment) {
                    if ($l =~ s{^.*?\*/}{}) { $in_comment = 0 } else { $l = "" }
                    next;
                }
                if ($l =~ s{^(.*?)(/\*|//)}{}) {
                    $rest .= $1;
                    if ($2 eq "//") { $l = "" } else { $in_comment = 1 }
                } else {
                    $rest .= $l;
                    $l = "";
                }
            }
            $code{$_}++ for grep { $rest =~ /\S/ } @keys;
        }
    }
    printf "%-16s %6s %7s %7s\n", "folder", "files", "lines", "code";
    for my $top ("src", "tools") {
        for my $k ("$top in all", sort grep { m{^\Q$top\E(/|$)} } keys %files) {
            printf "%-16s %6d %7d %7d\n", $k, $files{$k} // 0, $all{$k} // 0, $code{$k} // 0;
        }
    }'

heading "2. The 15 longest functions (lines, from universal-ctags)"
if [ -n "$have_ctags" ]; then
    tags f | perl -F'\t' -lane '
        next if $F[0] =~ /^__anon/;    # a lambda counts in its function
        my %t = map { /^(\w+):(.*)$/ ? ($1, $2) : () } @F[3 .. $#F];
        next unless $t{kind} eq "function" && $t{end};
        my $scope = ($t{scope} // "") =~ s/^\w+://r;
        $scope = join "::", grep { !/^__anon/ } split /::/, $scope;
        my $name = $scope eq "" ? $F[0] : "${scope}::$F[0]";
        printf "%d\t%s\t%d\t%s\n", $t{end} - $t{line} + 1, $F[1], $t{line}, $name;
    ' | sort -t "$(printf '\t')" -k1,1nr -k2,2 -k3,3n -k4,4 | head -n 15 |
        awk -F'\t' '{ printf "%5d  %-36s %s\n", $1, $2 ":" $3, $4 }'
else
    echo "universal-ctags is not installed (as root this script installs it): skipped"
fi

heading "3. Mutable file-scope storage (file: symbol)"
if [ -n "$build" ]; then
    # The configure line names only the options this tree declares, as set.
    opts=$(perl -ne 'print "$1\n" if /^\s*option\((\w+)/; print "$1\n" if /^\s*set\((\w+) "" CACHE/' \
        CMakeLists.txt | sort -u | while read -r o; do
            v=$(sed -n "s/^$o:[A-Z]*=//p" "$build/CMakeCache.txt")
            [ -z "$v" ] || printf ' -D%s=%s' "$o" "$v"
        done)
    bt=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
    [ -z "$bt" ] || opts=" -DCMAKE_BUILD_TYPE=$bt$opts"
    echo "reproduce: cmake -S CHECKOUT -B BUILD$opts && cmake --build BUILD -j2 \\"
    echo "           && sh CHECKOUT/scripts/figures.sh CHECKOUT BUILD"
    echo "read with: nm -C --defined-only -f sysv OBJECT, for each object of src/, tools/"
    echo "           and generated/ in BUILD; kept: sections .bss .data .tbss .tdata, not"
    echo "           .data.rel.ro; left out: what the compiler and library make"
    # Each object by the source it is made of: DIR/CMakeFiles/TARGET.dir/REL.o
    # is DIR/REL; the tests', fuzz targets' and benchmarks' are left out.
    made=$(find "$build" -path "$build/generated" -prune -o -path '*/CMakeFiles/*.dir/*' -name '*.o' \
        -print | sort | while read -r o; do
            src=$(printf '%s\n' "${o#"$build"/}" | sed 's|CMakeFiles/[^/]*\.dir/||; s|\.o$||')
            case $src in
            src/* | tools/* | generated/*) printf '%s %s\n' "$src" "$o" ;;
            esac
        done)
    printf '%s\n' "$made" | while read -r src o; do
        [ -n "$o" ] || continue
        nm -C --defined-only -f sysv "$o" | awk -F'|' -v src="$src" '
            { section = $7; gsub(/ /, "", section); name = $1; sub(/ +$/, "", name) }
            section !~ /^\.(bss|data|tbss|tdata)/ || section ~ /^\.data\.rel\.ro/ { next }
            name ~ /^(DW\.ref\.|guard variable for |vtable for |construction vtable for |VTT for |typeinfo |__odr_asan|__asan|__gcov|__llvm|__sancov|_GLOBAL_|\.L|std::|__gnu_cxx::)/ { next }
            { print src ": " name }'
    done | sort -u
    sources | grep '\.cpp$' | while read -r f; do
        printf '%s\n' "$made" | grep -q "^$f " || echo "not built in BUILD, not read: $f"
    done
else
    echo "no build folder given (the second argument): objects not read"
fi
echo "cross-check in the sources (universal-ctags: variables at namespace scope,"
echo "static members and static locals that are neither const nor constexpr):"
if [ -n "$have_ctags" ]; then
    tags vml | perl -F'\t' -lane '
        my %t = map { /^(\w+):(.*)$/ ? ($1, $2) : () } @F[3 .. $#F];
        my ($decl) = $F[2] =~ m{^/\^\s*(.*?)\s*\$?/;"$};
        next unless defined $decl;
        next if $decl =~ /\bconstexpr\b/ || $decl =~ /^(?:static\s+|inline\s+)*const\b[^*&]*$/ ||
            $decl =~ /\*\s*const\s+\Q$F[0]\E\b/;
        next if $decl =~ /^\s*extern\b/;
        next if $t{kind} ne "variable" && $decl !~ /^(?:inline\s+)?(?:thread_local\s+)?static\b/;
        print "$F[1]:$t{line}: $F[0]";
    ' | sort -t: -k1,1 -k2,2n | sed 's/^/  /'
else
    echo "  universal-ctags is not installed: skipped"
fi

heading "4. Include arrows between folders (from -> to (#include \"...\" lines))"
sources | perl -e '
    my @files = map { chomp; $_ } <STDIN>;
    my %is = map { $_ => 1 } @files;
    my @layers = split " ", $ENV{LAYERS};
    my %rank = map { $layers[$_] => $_ } 0 .. $#layers;
    sub dir { $_[0] =~ m{^(.*)/} ? $1 : "." }
    sub norm { my @p; for (split m{/}, $_[0]) { $_ eq ".." ? pop @p : $_ ne "." && push @p, $_ } join "/", @p }
    sub rank { my $d = shift; return -1 if $d =~ m{^tools(/|$)}; my ($b) = $d =~ m{([^/]+)$}; $rank{$b} }
    my (%fedge, %dedge, @unresolved, $within);
    for my $f (@files) {
        open my $in, "<", $f or die "$f: $!\n";
        while (my $l = <$in>) {
            my ($inc) = $l =~ /^\s*#\s*include\s*"([^"]+)"/ or next;
            my ($top) = $f =~ m{^([^/]+)};
            my ($to) = grep { $is{$_} } map { norm("$_/$inc") } dir($f), "src", $top;
            if (!defined $to) { push @unresolved, "$f: $inc"; next }
            $fedge{$f}{$to} = 1;
            if (dir($f) eq dir($to)) { $within++ } else { $dedge{dir($f)}{dir($to)}++ }
        }
    }
    my @unranked;
    if (@layers) {
        my %seen;
        @unranked = grep { !$seen{$_}++ && !defined rank($_) } sort map { dir($_) } @files;
        print "layers, top to bottom: tools @layers", @unranked ? " (unranked: @unranked)" : "", "\n";
    } else {
        print "no LAYERS given: no arrow is flagged\n";
    }
    for my $from (sort keys %dedge) {
        for my $to (sort keys %{$dedge{$from}}) {
            my ($a, $b) = (rank($from), rank($to));
            my $up = defined $a && defined $b && $b < $a ? "   <- runs back up" : "";
            print "$from -> $to ($dedge{$from}{$to})$up\n";
        }
    }
    printf "within a folder: %d\n", $within // 0;
    print "unresolved: $_\n" for @unresolved;
    # Loops: for each strongly connected part, the shortest loop through its
    # first node.
    sub loops {
        my ($what, $g) = @_;
        my (%index, %low, %on, @stack, @parts, $n);
        my $visit;
        $visit = sub {
            my $v = shift;
            $index{$v} = $low{$v} = $n++;
            push @stack, $v;
            $on{$v} = 1;
            for my $w (sort keys %{$g->{$v} // {}}) {
                if (!defined $index{$w}) { $visit->($w); $low{$v} = $low{$w} if $low{$w} < $low{$v} }
                elsif ($on{$w} && $index{$w} < $low{$v}) { $low{$v} = $index{$w} }
            }
            return unless $low{$v} == $index{$v};
            my @part;
            while (1) { my $w = pop @stack; $on{$w} = 0; push @part, $w; last if $w eq $v }
            push @parts, [sort @part] if @part > 1;
        };
        my %nodes = map { $_ => 1 } keys %$g, map { keys %$_ } values %$g;
        $index{$_} // $visit->($_) for sort keys %nodes;
        my $count = 0;
        for my $part (sort { $a->[0] cmp $b->[0] } @parts) {
            my %in = map { $_ => 1 } @$part;
            my $start = $part->[0];
            my %prev = ($start => "");
            my @queue = ($start);
            my $end;
            while (defined(my $v = shift @queue)) {
                for my $w (sort keys %{$g->{$v} // {}}) {
                    next unless $in{$w};
                    if ($w eq $start) { $end = $v; last }
                    next if exists $prev{$w};
                    $prev{$w} = $v;
                    push @queue, $w;
                }
                last if defined $end;
            }
            my @path = ($start);
            for (my $v = $end; $v ne $start; $v = $prev{$v}) { unshift @path, $v }
            unshift @path, $start;
            printf "loop between %s: %s%s\n", $what, join(" -> ", @path),
                @$part > @path - 1 ? " (and more: @$part)" : "";
            $count++;
        }
        print "no loop between $what\n" unless $count;
    }
    loops("folders", \%dedge);
    loops("files", \%fedge);'
