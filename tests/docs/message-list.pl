#!/usr/bin/perl
# Prints every message the two programs can print, one per line as
# "STREAM<TAB>TEXT", sorted: the literal text of each output call with its
# stream (stdout, stderr), and the literal pieces of the reasons a
# fault line carries (reason). Reads the .cpp files named on the command line.
use strict;
use warnings;

my %stream_of = (
    to_stdout => 'stdout', print_errno_message => 'stdout',
    to_stderr => 'stderr', report => 'stderr', note => 'stderr',
);
my $string = qr/\x01\d+\x02/;
my %seen;

sub unquote {
    my ($tokens, $literal) = @_;
    return join '', map { substr($literal->[$_], 1, -1) } ($tokens =~ /\x01(\d+)\x02/g);
}

foreach my $file (@ARGV) {
    # The output modules' own bodies print what their callers hand them.
    next if $file =~ m{(?:^|/)(?:base/output|tools/seal_output)\.cpp$};
    open my $in, '<', $file or die "$file: $!";
    local $/;
    my $code = <$in>;
    close $in;
    # One pass that tells comments, strings and characters apart; each
    # string becomes a token, so a ';' or '{' inside one splits nothing.
    my @literal;
    $code =~ s{(//[^\n]*|/\*.*?\*/|"(?:[^"\\\n]|\\.)*"|'(?:[^'\\\n]|\\.)*'|^[ \t]*\#[^\n]*)}{
        my $t = $1;
        $t =~ m{^(?://|/\*|\s*\#)} ? ' '
          : $t =~ /^'/ ? ' 0 '
          : do { push @literal, $t; "\x01$#literal\x02" }
    }gsme;
    # Split at semicolons, then again at braces too: a brace-initialised
    # fault or a reason inside a printed ternary shows in one or the other.
    # pkg-seal carries some faults up as errors, said on standard error:
    # their text is the second argument.
    my $carried = $file =~ m{(?:^|/)tools/} ? '|errno_error|noted' : '';
    foreach my $statement ((split /;/, $code), (split /[;{}]/, $code)) {
        my $printed = 0;
        while ($statement =~ /\b(?:std::)?(to_stdout|to_stderr|print_errno_message|report|note|printf|fprintf|puts$carried)\s*\(\s*((?:$string\s*)+)?/g) {
            my ($call, $literals) = ($1, $2);
            $printed = 1;
            next unless defined $literals;
            # Output that bypasses the output module has no stream here.
            my $stream = $stream_of{$call} // 'unchecked';
            my $text = unquote($literals, \@literal);
            $text .= ' (%d:%s)\n' if $call eq 'print_errno_message';
            $seen{"$stream\t$text"} = 1;
        }
        # A note's or report's text may be its second argument.
        while ($statement =~ /\b(?:note$carried)\s*\([^,()]*(?:\([^()]*\))?[^,()]*,\s*((?:$string\s*)+)/g) {
            $seen{"stderr\t" . unquote($1, \@literal)} = 1;
        }
        # In pkg-unpack an error value's text is a fault's reason; errno_error's
        # is followed by its errno's. Taken out, it is not read again below,
        # nor is an error value's fault() a fault.
        $carried or $statement =~ s#\berrno_error\s*\([^,()]*,\s*((?:$string\s*)+)#
            $seen{"reason\t" . unquote($1, \@literal) . ': '} = 1; 'errno_error('#ge;
        $statement =~ s#\berror\s*\{[^,{}]*,\s*((?:$string\s*)+)#
            $seen{"reason\t" . unquote($1, \@literal)} = 1; 'error{'#ge;
        $statement =~ s/\.fault\(\)//g;
        next if $printed;
        next unless $statement =~ /\b(?:why|what|fault|faults|reason)\b|^\s*return\b/;
        next if $statement =~ /\bconstexpr\b|\bstatic\b.*\[\]/;
        while ($statement =~ /((?:$string\s*)+)/g) {
            my $text = unquote($1, \@literal);
            next if length($text) < 3 || $text =~ m{^[/.]} || $text !~ / /;
            $seen{"reason\t$text"} = 1;
        }
    }
}
print "$_\n" foreach sort keys %seen;
